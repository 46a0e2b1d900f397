import { useMemo } from "preact/hooks";
import { freeSpaceText } from "../formats";
import { confirmMove, createClientInstall } from "../state/client";
import type { ClientState } from "../state/pageState";
import { useStore } from "../state/store";
import { Button } from "../widgets/Button";
import { ProgressBlock } from "../widgets/ProgressBlock";
import { PathBox, SheetFrame } from "../widgets/SheetFrame";
import { usePage, usePageState } from "./context";

/** Rebuilt by its caller (a key) whenever the client's folders change, so its state starts afresh. */
export function ClientInstallSheet({ client }: { client: ClientState }) {
  const page = usePage();
  // Deliberately not rebuilt when a refresh hands over a new client object: only the key starts over.
  const sheet = useMemo(() => createClientInstall(page, client), [page]);
  const { target, busy } = useStore(sheet.store);

  if (!target) {
    return (
      <SheetFrame title="Диск недоступен">
        <p class="sheet-text">
          Диск с KAVESK_MP отключён. Подключите его и повторите или установите KAVESK_MP в другую папку.
        </p>
        <PathBox path={client.dir} />
        <div class="sheet-buttons">
          <Button disabled={busy} onClick={sheet.reinstall}>
            Установить заново
          </Button>
          <Button variant="red" disabled={busy} onClick={() => void sheet.retry()}>
            ПОВТОРИТЬ
          </Button>
        </div>
      </SheetFrame>
    );
  }
  return (
    <SheetFrame title="Установка KAVESK_MP">
      <p class="sheet-text">
        {target.existing
          ? "В этой папке уже есть KAVESK_MP. Лаунчер подключит его и проверит файлы."
          : "Чтобы играть, нужен KAVESK_MP. Выберите, куда его установить."}
      </p>
      <PathBox path={target.dir} note={freeSpaceText(target.free)} />
      <div class="sheet-buttons">
        <Button disabled={busy} onClick={() => void sheet.pick()}>
          Изменить
        </Button>
        <Button variant="red" disabled={busy} onClick={() => void sheet.confirm()}>
          {target.existing ? "ПОДКЛЮЧИТЬ" : "УСТАНОВИТЬ"}
        </Button>
      </div>
    </SheetFrame>
  );
}

export function ClientDownloadSheet() {
  const { clientPercent } = usePageState();
  return (
    <SheetFrame title="Установка KAVESK_MP">
      <p class="sheet-text">Загружаем мультиплеер. Можно свернуть лаунчер, но не закрывайте его.</p>
      <ProgressBlock label="Загрузка KAVESK_MP…" percent={clientPercent} />
    </SheetFrame>
  );
}

export function MoveClientSheet() {
  const page = usePage();
  const { client, moveTarget, movePercent } = usePageState();
  if (!client || !moveTarget) return null;
  return (
    <SheetFrame title={moveTarget.existing ? "Другой клиент" : "Перенос KAVESK_MP"} top>
      <p class="sheet-text">
        {moveTarget.existing
          ? "В новой папке уже есть KAVESK_MP. Лаунчер переключится на него, текущая папка останется на диске."
          : "Клиент, кэш и настройки переедут в новую папку. Старая удалится после переноса."}
      </p>
      <div class="path-stack">
        <PathBox path={client.dir} note="Сейчас" />
        <PathBox path={moveTarget.dir} note={`Новая папка. ${freeSpaceText(moveTarget.free)}`} />
      </div>
      {movePercent === null ? (
        <div class="sheet-buttons">
          <Button onClick={() => page.store.set({ moveTarget: null })}>Отмена</Button>
          <Button variant="red" onClick={() => void confirmMove(page)}>
            {moveTarget.existing ? "ПЕРЕКЛЮЧИТЬ" : "ПЕРЕНЕСТИ"}
          </Button>
        </div>
      ) : (
        <ProgressBlock label="Переносим файлы…" percent={movePercent} />
      )}
    </SheetFrame>
  );
}

export function VerifyFilesSheet() {
  const { clientPercent } = usePageState();
  const fetching = clientPercent > 0;
  return (
    <SheetFrame title="Проверка файлов" top>
      <p class="sheet-text">
        {fetching
          ? "Загружаем отсутствующие и повреждённые файлы."
          : "Сверяем файлы KAVESK_MP. Это может занять несколько минут."}
      </p>
      <ProgressBlock label={fetching ? "Загрузка…" : "Проверка…"} percent={clientPercent} />
    </SheetFrame>
  );
}
