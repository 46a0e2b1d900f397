import { downloadPercent, gigabytesText, speedText, timeLeftText } from "../formats";
import { EVENTS } from "../ipc/events";
import { asReply, errorText, isOk } from "../ipc/reply";
import type { ShowToast } from "../notices/toast";
import { forgetDownloadFolder, readDownloadFolder, storeDownloadFolder, type FolderStorage } from "./downloadFolder";
import { createStore, type Store } from "./store";
import type { TakenWork } from "./work";

export interface GameCopy {
  path: string;
  active: boolean;
  s3: boolean;
}

export interface DownloadProgress {
  downloaded: number;
  total: number;
  bytesPerSecond: number;
  retrying: boolean;
}

export type DownloadPhase = "idle" | "active" | "pausing" | "paused";

export interface CopiesState {
  /** Null until the detection has answered. */
  copies: GameCopy[] | null;
  selected: string | null;
  busy: boolean;
  downloadBytes: number;
  /** The folder the download view works on. */
  folder: string | null;
  /** The folder already holds part of this download, so starting continues it. */
  resumable: boolean;
  downloadView: boolean;
  justDownloaded: boolean;
  progress: DownloadProgress | null;
  phase: DownloadPhase;
  error: string | null;
}

export interface CopiesDeps {
  call: (action: string, value?: unknown) => Promise<unknown>;
  listen: (event: string, handler: (payload: unknown) => void) => () => void;
  toast: ShowToast;
  /** The page takes over once a copy is in use. */
  gameChosen: (gamePath: unknown) => void;
  storage?: FolderStorage | null;
  /** A download a page that is gone started, once: the sheet follows it as if it had started it. */
  takeDownload?: () => TakenWork | null;
}

export interface GameCopies {
  store: Store<CopiesState>;
  /** Detects the copies and follows the download's progress; gives back the clean-up for closing. */
  open(): () => void;
  select(path: string): void;
  locate(): Promise<void>;
  use(): Promise<void>;
  /** The copies view's download button: the view for a known folder, else the folder dialog. */
  downloadButton(): Promise<void>;
  pickFolder(): Promise<void>;
  start(): Promise<void>;
  pause(): Promise<void>;
  backToList(): void;
}

const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

function readCopies(value: unknown): GameCopy[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((c) => {
    const r = asReply(c);
    return typeof r.path === "string" ? [{ path: r.path, active: r.active === true, s3: r.s3 === true }] : [];
  });
}

export function readProgress(payload: unknown): DownloadProgress {
  const r = asReply(payload);
  return {
    downloaded: num(r.downloaded),
    total: num(r.total),
    bytesPerSecond: num(r.bytesPerSecond),
    retrying: r.retrying === true,
  };
}

export function createGameCopies(deps: CopiesDeps): GameCopies {
  const { storage } = deps;
  const stored = () => readDownloadFolder(storage);
  const initialFolder = stored();
  const store = createStore<CopiesState>({
    copies: null,
    selected: null,
    busy: false,
    downloadBytes: 0,
    folder: initialFolder,
    resumable: initialFolder !== null,
    downloadView: false,
    justDownloaded: false,
    progress: null,
    phase: "idle",
    error: null,
  });
  let closed = false;
  // The copy a download made before this sheet's list came (an end kept while no page was up is
  // shown first): the list keeps it, and chosen, as a download ending on a live page leaves it.
  let downloaded: string | null = null;

  // The copies as found, with the downloaded one among them and chosen.
  const withDownloaded = (copies: GameCopy[], selected: string | null) => {
    if (downloaded === null) return { copies, selected };
    const path = downloaded;
    const listed = copies.some((c) => c.path === path);
    return { copies: listed ? copies : [...copies, { path, active: false, s3: true }], selected: path };
  };

  const underBusy = async (work: () => Promise<void>, failText: string) => {
    if (store.get().busy) return;
    store.set({ busy: true });
    try {
      await work();
    } catch {
      deps.toast("err", failText);
    } finally {
      store.set({ busy: false });
    }
  };

  const saveGamePath = async (reply: Promise<unknown>) => {
    const r = await reply;
    if (isOk(r)) deps.gameChosen(asReply(r).gamePath);
    else {
      const e = asReply(r).error;
      if (typeof e === "string" && e !== "") deps.toast("err", e);
    }
  };

  const detect = async () => {
    let reply: unknown = null;
    try {
      reply = await deps.call("game:detect");
    } catch {
      // No answer reads as no copies: the player can still locate or download the game.
    }
    if (closed) return;
    const r = asReply(reply);
    const copies = isOk(reply) ? readCopies(r.copies) : [];
    const selected = (copies.find((c) => c.active) ?? copies[0])?.path ?? null;
    store.set({ ...withDownloaded(copies, selected), downloadBytes: num(r.downloadBytes) });
    downloaded = null;
  };

  const pickFolder = () =>
    underBusy(async () => {
      const reply = await deps.call("game:pickDownloadDir");
      if (isOk(reply)) {
        const dir = asReply(reply).dir;
        const folder = typeof dir === "string" ? dir : "";
        store.set({
          folder,
          resumable: folder === stored(),
          progress: null,
          error: null,
          phase: "idle",
          downloadView: true,
        });
      } else {
        const e = asReply(reply).error;
        if (typeof e === "string" && e !== "") deps.toast("err", e);
      }
    }, "Не удалось выбрать папку для загрузки");

  const finished = (gamePath: unknown) => {
    forgetDownloadFolder(storage);
    if (typeof gamePath === "string") downloaded = gamePath;
    store.set((s) => ({
      folder: null,
      downloadView: false,
      phase: "idle",
      justDownloaded: true,
      ...withDownloaded(s.copies ?? [], s.selected),
    }));
  };

  const failed = (text: string) => store.set({ phase: "idle", error: text });
  const INTERRUPTED = "Загрузка прервалась. Нажмите «Продолжить»";

  // The download's answer, whether this sheet's own call or the end of one a page now gone made.
  const follow = async (answer: Promise<unknown>) => {
    let reply: unknown;
    try {
      reply = await answer;
    } catch {
      return failed(INTERRUPTED);
    }
    const r = asReply(reply);
    if (num(r.total) > 0) {
      store.set({
        progress: { downloaded: num(r.downloaded), total: num(r.total), bytesPerSecond: 0, retrying: false },
      });
    }
    if (isOk(reply)) finished(r.gamePath);
    else if (r.paused === true) store.set({ phase: "paused" });
    else failed(errorText(reply, INTERRUPTED));
  };

  const takeOver = async (taken: TakenWork) => {
    const dir = taken.args.dir;
    const folder = typeof dir === "string" && dir !== "" ? dir : store.get().folder;
    if (folder) storeDownloadFolder(folder, storage);
    const last = taken.events[EVENTS.gameDownloadProgress];
    store.set((s) => ({
      folder,
      resumable: true,
      downloadView: true,
      error: null,
      phase: "active",
      progress: last === undefined ? s.progress : readProgress(last),
    }));
    await follow(taken.reply);
  };

  return {
    store,
    open() {
      closed = false;
      const stop = deps.listen(EVENTS.gameDownloadProgress, (p) => store.set({ progress: readProgress(p) }));
      const taken = deps.takeDownload?.() ?? null;
      if (taken) void takeOver(taken);
      void detect();
      return () => {
        closed = true;
        stop();
      };
    },
    select(path) {
      if (!store.get().busy) store.set({ selected: path });
    },
    locate: () => underBusy(() => saveGamePath(deps.call("game:locate")), "Не удалось сохранить расположение игры"),
    use: () =>
      underBusy(async () => {
        const path = store.get().selected;
        if (path !== null) await saveGamePath(deps.call("game:use", path));
      }, "Не удалось сохранить расположение игры"),
    async downloadButton() {
      if (store.get().busy) return;
      if (store.get().folder) store.set({ downloadView: true });
      else await pickFolder();
    },
    pickFolder,
    async start() {
      const { folder, busy, phase } = store.get();
      if (!folder || busy || phase === "active" || phase === "pausing") return;
      store.set({ error: null, resumable: true, phase: "active" });
      storeDownloadFolder(folder, storage);
      await follow(deps.call("game:download", folder));
    },
    async pause() {
      if (store.get().phase !== "active") return;
      store.set({ phase: "pausing" });
      try {
        await deps.call("game:pauseDownload");
      } catch {
        // The download may have ended meanwhile; only a pause still waiting goes back to running.
        if (store.get().phase === "pausing") store.set({ phase: "active" });
        deps.toast("err", "Не удалось поставить загрузку на паузу");
      }
    },
    backToList() {
      if (store.get().busy) return;
      const folder = stored();
      store.set({ folder, resumable: folder !== null, downloadView: false });
    },
  };
}

/** What the copies view says above the list. */
export function copiesStatus(s: CopiesState): string {
  if (s.copies === null) return "Ищем установленные копии…";
  if (s.justDownloaded) return "Игра скачана. Выберите копию для запуска.";
  if (s.copies.length > 0) return "Выберите копию для запуска.";
  return "Укажите RDR2.exe установленной игры или скачайте игру бесплатно.";
}

export function copyDetail(c: GameCopy): string {
  return [c.s3 && "Скачано через лаунчер", c.active && "Используется"].filter(Boolean).join(" · ");
}

/** The selected copy is installed but not the one in use: "Использовать" becomes the main button. */
export function selectedInactive(s: CopiesState): boolean {
  const copy = s.copies?.find((c) => c.path === s.selected);
  return copy !== undefined && !copy.active;
}

export function isRunning(phase: DownloadPhase): boolean {
  return phase === "active" || phase === "pausing";
}

export interface DownloadView {
  status: string;
  running: boolean;
  /** Present once the native side has reported a total. */
  bar: { label: string; percent: number } | null;
  /** Speed and time left, while running. */
  speedLine: string | null;
  /** The size of the whole download, before any progress has arrived. */
  sizeNote: string | null;
}

export function downloadView(s: CopiesState): DownloadView {
  const payloadTotal = s.progress?.total ?? 0;
  const total = payloadTotal !== 0 ? payloadTotal : s.downloadBytes;
  const downloaded = s.progress?.downloaded ?? 0;
  const running = isRunning(s.phase);
  const speed = s.phase === "active" ? (s.progress?.bytesPerSecond ?? 0) : 0;

  let status: string;
  if (s.phase === "pausing") status = "Ставим загрузку на паузу…";
  else if (s.phase === "paused") status = "Загрузка на паузе. Файлы сохранены.";
  else if (running && s.progress?.retrying) status = "Связь прервалась. Переподключаемся…";
  else if (running && payloadTotal === 0) status = "Проверяем файлы и свободное место…";
  else if (running && downloaded === total) status = "Завершаем установку…";
  else if (running) status = "Скачиваем файлы игры";
  else if (s.resumable) status = "Загрузка продолжится с сохранённого места.";
  else status = "Лаунчер установит отдельную копию игры.";

  const hasBar = payloadTotal !== 0;
  return {
    status,
    running,
    bar: hasBar
      ? {
          label: `${gigabytesText(downloaded)} из ${gigabytesText(total)} ГБ`,
          percent: downloadPercent(downloaded, total),
        }
      : null,
    speedLine:
      hasBar && running
        ? [speedText(speed), speed > 0 ? timeLeftText(downloaded, total, speed) : ""].filter(Boolean).join(" · ")
        : null,
    sizeNote: !hasBar && total > 0 ? `Объём загрузки ${gigabytesText(total)} ГБ.` : null,
  };
}
