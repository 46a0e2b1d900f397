import { chosenServer, servers } from "../config";
import { EVENTS } from "../ipc/events";
import { asReply, errorText, isOk } from "../ipc/reply";
import type { ShowToast } from "../notices/toast";
import { readLaunchStatus, type PageState } from "./pageState";
import type { Store } from "./store";
import type { TakenWork } from "./work";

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

/** The server a launch that a page now gone started was started for. */
function takenServer(taken: TakenWork): Partial<PageState> {
  const server = servers.find((s) => s.serverIp === taken.args.serverIp);
  return server ? { selectedServer: server.id } : {};
}

/** `taken`: a launch a page that is gone started, followed here as if this call were its own. */
export async function launch({ store, call, toast, refreshState }: LaunchDeps, taken?: TakenWork): Promise<void> {
  const state = store.get();
  const server = chosenServer(state.selectedServer);
  const starting = { message: "Запуск…", percent: null };
  if (taken) {
    const status = readLaunchStatus(taken.events[EVENTS.launchStatus]) ?? state.launchStatus ?? starting;
    store.set({ ...takenServer(taken), launching: true, launchStatus: status });
  } else {
    if (!canLaunch(state) || !server) return;
    store.set({ launching: true, launchStatus: starting });
  }
  try {
    const reply = await (taken ? taken.reply : call("launch:connect", server!.serverIp));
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
