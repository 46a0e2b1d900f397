import type { ComponentChildren } from "preact";
import { useId } from "preact/hooks";
import { Button } from "./Button";
import { TornStrip } from "./TornStrip";

export function SheetFrame(props: {
  title: string;
  top?: boolean;
  onClose?: (() => void) | undefined;
  /** A size other than the standard 500 px sheet. */
  class?: string;
  children: ComponentChildren;
}) {
  const { title, top = false, onClose, class: cls, children } = props;
  const titleId = useId();
  return (
    <div class={`overlay${top ? " overlay-top" : ""}`}>
      <div class={cls ? `sheet ${cls}` : "sheet"} role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <div class="sheet-head">
          <h2 id={titleId} class="sheet-title">
            {title}
          </h2>
          {onClose && (
            <Button variant="close" onClick={onClose}>
              Закрыть
            </Button>
          )}
        </div>
        <TornStrip />
        {children}
      </div>
    </div>
  );
}

export function PathBox({ path, note }: { path: string; note?: string }) {
  return (
    <div class="path-box">
      <div class="path-text" title={path}>
        {path}
      </div>
      {note && <div class="path-note tabular">{note}</div>}
    </div>
  );
}
