export interface PipOption<T extends string> {
  label: string;
  value: T;
}

export function PipSelector<T extends string>(props: {
  options: PipOption<T>[];
  value: T | null;
  busy?: boolean;
  onChange: (value: T) => void;
}) {
  const { options, value, busy = false, onChange } = props;
  const current = options.find((o) => o.value === value);
  return (
    <span class="pip-selector">
      <span class="pip-label">{current?.label ?? ""}</span>
      {options.map((o) => (
        <button
          type="button"
          key={o.value}
          class={`pip${o.value === value ? " on" : ""}`}
          title={o.label}
          aria-label={o.label}
          aria-pressed={o.value === value}
          disabled={busy}
          onClick={(e) => {
            e.stopPropagation();
            onChange(o.value);
          }}
        />
      ))}
    </span>
  );
}
