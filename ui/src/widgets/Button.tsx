import type { ComponentChildren, JSX } from "preact";

export type ButtonVariant = "default" | "red" | "close";

type Props = Omit<JSX.ButtonHTMLAttributes<HTMLButtonElement>, "onClick" | "type"> & {
  type?: "button" | "submit";
  variant?: ButtonVariant;
  onClick?: () => void;
  children: ComponentChildren;
};

/** A button acts alone: its click never reaches a clickable row around it. */
export function Button({ variant = "default", onClick, class: cls, type = "button", children, ...rest }: Props) {
  return (
    <button
      {...rest}
      type={type}
      class={["btn", `btn-${variant}`, cls].filter(Boolean).join(" ")}
      onClick={(e) => {
        e.stopPropagation();
        onClick?.();
      }}
    >
      {children}
    </button>
  );
}
