import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";

const COPIED_FLASH_MS = 1100;

interface Props {
  label: string;
  sub?: string;
  value?: string;
  control?: ComponentChildren;
  copyable?: boolean;
  onAction?: () => void;
  disabled?: boolean;
  /** Makes the row a switch with this state. */
  checked?: boolean;
}

export function KeyValueRow({
  label,
  sub,
  value,
  control,
  copyable = false,
  onAction,
  disabled = false,
  checked,
}: Props) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);

  const interactive = copyable || onAction !== undefined;
  const trigger = () => {
    if (disabled) return;
    if (copyable && value) {
      navigator.clipboard?.writeText(value).catch(() => undefined);
      setCopied(true);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), COPIED_FLASH_MS);
    }
    onAction?.();
  };

  const body = (
    <>
      <span class="kv-label">
        <span>{label}</span>
        {sub && <span class="kv-sub">{sub}</span>}
      </span>
      {control ?? <span class="kv-value">{value}</span>}
      {copied && <span class="kv-flash">Скопировано</span>}
    </>
  );
  const cls = `kv-row${disabled ? " disabled" : ""}${interactive ? " interactive" : ""}`;
  if (!interactive) return <div class={cls}>{body}</div>;
  return (
    <div
      class={cls}
      role={checked === undefined ? "button" : "switch"}
      aria-checked={checked}
      tabIndex={0}
      aria-disabled={disabled}
      onClick={trigger}
      onKeyDown={(e) => {
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          trigger();
        }
      }}
    >
      {body}
    </div>
  );
}

export function SettingsSection({ caption, children }: { caption: string; children: ComponentChildren }) {
  return (
    <section class="settings-section">
      <h3 class="section-caption">{caption}</h3>
      {children}
    </section>
  );
}
