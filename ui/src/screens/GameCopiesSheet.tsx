import { useEffect, useMemo } from "preact/hooks";
import { fireAction } from "../ipc/actions";
import {
  copiesStatus,
  copyDetail,
  createGameCopies,
  downloadView,
  selectedInactive,
  type CopiesState,
  type GameCopies,
} from "../state/gameCopies";
import { useStore } from "../state/store";
import { Button } from "../widgets/Button";
import { ProgressBlock } from "../widgets/ProgressBlock";
import { PathBox, SheetFrame } from "../widgets/SheetFrame";
import { usePage, usePageState } from "./context";
import { useEscape } from "./useEscape";

export function GameCopiesSheet({ forced }: { forced: boolean }) {
  const page = usePage();
  const { installing, clientPercent } = usePageState();
  const sheet = useMemo(() => createGameCopies(page), [page]);
  const state = useStore(sheet.store);
  useEffect(() => sheet.open(), [sheet]);

  const inDownload = state.downloadView && state.folder !== null;
  const closable = !forced && !state.busy && !inDownload;
  const close = useMemo(() => () => page.store.set({ copiesOpen: false }), [page]);
  useEscape(closable ? close : null);

  return (
    <SheetFrame
      title={inDownload ? "Загрузка Red Dead Redemption 2" : "Копии Red Dead Redemption 2"}
      onClose={closable ? close : undefined}
    >
      {inDownload ? <DownloadView sheet={sheet} state={state} /> : <CopiesView sheet={sheet} state={state} />}
      {installing && (
        <div class="sheet-footer">
          <ProgressBlock label="Загрузка KAVESK_MP…" percent={clientPercent} />
        </div>
      )}
    </SheetFrame>
  );
}

function CopiesView({ sheet, state }: { sheet: GameCopies; state: CopiesState }) {
  const { copies, selected, busy, folder } = state;
  const inactive = selectedInactive(state);
  return (
    <>
      <p class="sheet-text">{copiesStatus(state)}</p>
      {copies !== null && copies.length > 0 && (
        <div class="copy-list" role="radiogroup" aria-label="Установленные копии">
          {copies.map((c) => {
            const detail = copyDetail(c);
            return (
              <label key={c.path} class={`copy${c.path === selected ? " chosen" : ""}`}>
                <input
                  type="radio"
                  name="rdr2-copy"
                  value={c.path}
                  checked={c.path === selected}
                  disabled={busy}
                  onChange={() => sheet.select(c.path)}
                />
                <span class="copy-text">
                  {detail && <span class="copy-detail">{detail}</span>}
                  <span class="copy-path">{c.path}</span>
                </span>
              </label>
            );
          })}
        </div>
      )}
      {copies !== null && (
        <div class="sheet-buttons">
          <Button disabled={busy} onClick={() => void sheet.locate()}>
            Выбрать RDR2.exe
          </Button>
          <Button variant={inactive ? "default" : "red"} disabled={busy} onClick={() => void sheet.downloadButton()}>
            {folder ? "Продолжить загрузку" : "Скачать бесплатно"}
          </Button>
          {inactive && (
            <Button variant="red" disabled={busy} onClick={() => void sheet.use()}>
              Использовать
            </Button>
          )}
        </div>
      )}
    </>
  );
}

function DownloadView({ sheet, state }: { sheet: GameCopies; state: CopiesState }) {
  const view = downloadView(state);
  return (
    <>
      <p class="sheet-text">{view.status}</p>
      <PathBox path={state.folder ?? ""} />
      {view.bar && (
        <div class="download-progress">
          <ProgressBlock label={view.bar.label} percent={view.bar.percent} announce={false} />
          {view.speedLine !== null && <p class="download-speed tabular">{view.speedLine}</p>}
        </div>
      )}
      {view.sizeNote && <p class="sheet-note">{view.sizeNote}</p>}
      {state.error && (
        <p class="sheet-error" role="alert">
          {state.error}
        </p>
      )}
      {view.running ? (
        <div class="sheet-buttons">
          <Button disabled={state.phase === "pausing"} onClick={() => void sheet.pause()}>
            Пауза
          </Button>
          <Button onClick={() => fireAction("window-minimize")}>Свернуть</Button>
        </div>
      ) : (
        <div class="sheet-buttons">
          <Button disabled={state.busy} onClick={sheet.backToList}>
            К списку копий
          </Button>
          <Button disabled={state.busy} onClick={() => void sheet.pickFolder()}>
            Другая папка
          </Button>
          <Button variant="red" disabled={state.busy} onClick={() => void sheet.start()}>
            {state.resumable ? "Продолжить" : "Скачать бесплатно"}
          </Button>
        </div>
      )}
    </>
  );
}
