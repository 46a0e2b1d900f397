import type { UpdaterView } from "../state/pageState";
import { ProgressBlock } from "../widgets/ProgressBlock";
import { SheetFrame } from "../widgets/SheetFrame";

export function updateText(view: UpdaterView): string {
  if (view.state === "ready") return "Лаунчер перезапустится автоматически через несколько секунд…";
  const version = view.version ? ` v${view.version}` : "";
  return `Загружается новая версия${version}. Дождитесь окончания — лаунчер обновится и перезапустится сам.`;
}

/** No way out: the launcher restarts into its installer once the update is ready. */
export function UpdateOverlay({ view }: { view: UpdaterView }) {
  const ready = view.state === "ready";
  return (
    <SheetFrame title={ready ? "Обновление установлено" : "Доступно обновление"} top>
      <p class="sheet-text">{updateText(view)}</p>
      <ProgressBlock label={ready ? "Перезапуск…" : "Загрузка…"} percent={ready ? 100 : view.percent} />
    </SheetFrame>
  );
}
