import { EVENTS } from "../ipc/events";
import { asReply, errorText, isOk } from "../ipc/reply";
import type { ShowToast } from "../notices/toast";
import { wholePercent, type ClientInstallTarget, type ClientState, type PageState } from "./pageState";
import { createStore, type Store } from "./store";
import type { TakenWork } from "./work";

export interface SheetDeps {
  store: Store<PageState>;
  call: (action: string, value?: unknown) => Promise<unknown>;
  toast: ShowToast;
  refreshState: () => Promise<void>;
}

/** The `dir`, `existing` and `free` of a folder-pick reply. */
export function readTarget(reply: unknown): ClientInstallTarget {
  const r = asReply(reply);
  return {
    dir: typeof r.dir === "string" ? r.dir : "",
    existing: r.existing === true,
    free: typeof r.free === "number" ? r.free : null,
  };
}

/** A failed reply with a text of its own is worth a notice; a closed dialog is not. */
function toastReplyError(toast: ShowToast, reply: unknown): void {
  const e = asReply(reply).error;
  if (typeof e === "string" && e !== "") toast("err", e);
}

/** The percent a piece of work last sent, for a page that takes it over; else where a new one starts. */
function takenPercent(taken: TakenWork | undefined, event: string, start: number): number {
  return taken ? wholePercent(taken.events[event], start) : start;
}

/** `taken`: an install a page that is gone started, followed here as if this call were its own. */
export async function downloadClient(
  { store, call, toast, refreshState }: SheetDeps,
  taken?: TakenWork,
): Promise<void> {
  if (store.get().installing) return;
  store.set({ installing: true, clientPercent: takenPercent(taken, EVENTS.clientDownloadProgress, 0) });
  try {
    const reply = await (taken ? taken.reply : call("redm:download"));
    if (isOk(reply)) toast("ok", "KAVESK_MP успешно установлен");
    else toast("err", errorText(reply, "Ошибка загрузки"));
  } catch {
    toast("err", "Ошибка загрузки KAVESK_MP");
  }
  try {
    await refreshState();
  } catch {
    // The sheets keep showing what was last known; the player can try again from there.
  }
  store.set({ installing: false });
}

export interface InstallSheetState {
  /** Null when the client's drive is gone and the player has not chosen to install afresh. */
  target: ClientInstallTarget | null;
  busy: boolean;
}

export interface ClientInstall {
  store: Store<InstallSheetState>;
  pick(): Promise<void>;
  confirm(): Promise<void>;
  reinstall(): void;
  retry(): Promise<void>;
}

/** The install sheet's own state; the sheet is rebuilt whenever the client's folders change. */
export function createClientInstall(deps: SheetDeps, client: ClientState): ClientInstall {
  const store = createStore<InstallSheetState>({ target: client.lost ? null : client.install, busy: false });

  const underBusy = async (work: () => Promise<void>) => {
    if (store.get().busy) return;
    store.set({ busy: true });
    try {
      await work();
    } catch {
      deps.toast("err", "Не удалось выбрать папку");
    } finally {
      store.set({ busy: false });
    }
  };

  return {
    store,
    pick: () =>
      underBusy(async () => {
        const reply = await deps.call("client:pickDir");
        if (isOk(reply)) store.set({ target: readTarget(reply) });
        else toastReplyError(deps.toast, reply);
      }),
    confirm: () =>
      underBusy(async () => {
        const target = store.get().target;
        if (!target) return;
        const reply = await deps.call("client:setDir", target.dir);
        if (!isOk(reply)) return toastReplyError(deps.toast, reply);
        // The download sheet takes over from here; this sheet goes once installing is set.
        void downloadClient(deps);
      }),
    reinstall: () => {
      const install = deps.store.get().client?.install ?? client.install;
      if (!store.get().busy) store.set({ target: install });
    },
    retry: () =>
      underBusy(async () => {
        try {
          await deps.refreshState();
        } catch {
          // Still unreachable: the sheet stays as it is and the player may retry again.
        }
      }),
  };
}

export async function pickMoveTarget({ store, call, toast }: SheetDeps): Promise<void> {
  const s = store.get();
  if (s.launching || s.busy.clientPick || s.movePercent !== null) return;
  store.set((x) => ({ busy: { ...x.busy, clientPick: true } }));
  try {
    const reply = await call("client:pickDir");
    if (isOk(reply)) store.set({ movePercent: null, moveTarget: readTarget(reply) });
    else toastReplyError(toast, reply);
  } catch {
    toast("err", "Не удалось выбрать папку");
  } finally {
    store.set((x) => ({ busy: { ...x.busy, clientPick: false } }));
  }
}

export async function confirmMove({ store, call, toast, refreshState }: SheetDeps, taken?: TakenWork): Promise<void> {
  const { moveTarget, movePercent } = store.get();
  if (!moveTarget || movePercent !== null) return;
  store.set({ movePercent: takenPercent(taken, EVENTS.clientMoveProgress, 0) });
  try {
    const reply = await (taken
      ? taken.reply
      : call(moveTarget.existing ? "client:setDir" : "client:move", moveTarget.dir));
    if (!isOk(reply)) toast("err", errorText(reply, "Не удалось сменить расположение"));
    else if (asReply(reply).cleaned === false) toast("ok", "KAVESK_MP перенесён, но старую папку удалить не удалось");
    else toast("ok", "Расположение KAVESK_MP изменено");
    await refreshState();
  } catch {
    toast("err", "Не удалось сменить расположение");
  } finally {
    store.set({ moveTarget: null, movePercent: null });
  }
}

export async function verifyClient({ store, call, toast }: SheetDeps, taken?: TakenWork): Promise<void> {
  const s = store.get();
  if (s.verifying || (s.launching && !taken)) return;
  store.set({ verifying: true, clientPercent: takenPercent(taken, EVENTS.clientDownloadProgress, 0) });
  try {
    const reply = await (taken ? taken.reply : call("redm:verify"));
    if (isOk(reply)) {
      const replaced = asReply(reply).replaced;
      toast(
        "ok",
        typeof replaced === "number" && replaced > 0 ? `Восстановлено файлов: ${replaced}` : "Все файлы в порядке",
      );
    } else {
      toast("err", errorText(reply, "Не удалось проверить файлы"));
    }
  } catch {
    toast("err", "Не удалось проверить файлы");
  } finally {
    store.set({ verifying: false });
  }
}
