import { chosenServer } from "../config";
import { asReply, errorText, isOk } from "../ipc/reply";
import type { ShowToast } from "../notices/toast";
import type { PageState } from "./pageState";
import type { Store } from "./store";

export interface LaunchDeps {
  store: Store<PageState>;
  call: (action: string, value?: unknown) => Promise<unknown>;
  toast: ShowToast;
  refreshState: () => Promise<void>;
}

/** Whether pressing "Играть" may start anything; the sheets ask for what is missing otherwise. */
export function canLaunch(s: PageState): boolean {
  return !s.launching && s.authUser !== null && s.client?.found === true && s.gameFound;
}

export async function launch({ store, call, toast, refreshState }: LaunchDeps): Promise<void> {
  const state = store.get();
  const server = chosenServer(state.selectedServer);
  if (!canLaunch(state) || !server) return;
  store.set({ launching: true, launchStatus: { message: "Запуск…", percent: null } });
  try {
    const reply = await call("launch:connect", server.serverIp);
    if (isOk(reply)) {
      toast("ok", "Игровое меню готово");
    } else if (asReply(reply).cancelled === true) {
      toast("ok", "Запуск отменён");
    } else {
      if (asReply(reply).reauthenticate === true) {
        store.set({ authUser: null, accountMenuOpen: false, settingsOpen: false, devModeConfirmOpen: false });
      }
      toast("err", errorText(reply, "Не удалось запустить"));
      await refreshState();
    }
  } catch {
    toast("err", "Не удалось запустить KAVESK_MP");
  } finally {
    store.set({ launching: false, cancelling: false, launchStatus: null });
  }
}

export async function cancelLaunch({ store, call, toast }: Omit<LaunchDeps, "refreshState">): Promise<void> {
  const { launching, cancelling } = store.get();
  if (!launching || cancelling) return;
  store.set({ cancelling: true });
  try {
    const reply = await call("launch:cancel");
    if (!isOk(reply)) store.set({ cancelling: false });
  } catch {
    store.set({ cancelling: false });
    toast("err", "Не удалось отменить запуск");
  }
}
