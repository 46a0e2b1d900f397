import { callAction, invokeCommand, listenEvent, pageListening } from "../ipc/actions";
import { EVENTS } from "../ipc/events";
import { createNotices, type ShowToast, type Timers } from "../notices/toast";
import { cancelLaunch, launch } from "./launch";
import {
  applyState,
  initialPageState,
  nextUpdater,
  readLaunchStatus,
  startupIdentity,
  wholePercent,
  type PageState,
  type UpdateEvent,
} from "./pageState";
import { createStore, type Store } from "./store";

export interface PageDeps {
  call: (action: string, value?: unknown) => Promise<unknown>;
  /** Commands the page calls by their own names, outside the action table. */
  invoke?: (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
  listen: (event: string, handler: (payload: unknown) => void) => () => void;
  /** Says that the root listeners are subscribed; events held until then arrive after it. */
  listening?: () => void;
  timers?: Timers;
}

export interface Page {
  store: Store<PageState>;
  toast: ShowToast;
  call: PageDeps["call"];
  invoke: NonNullable<PageDeps["invoke"]>;
  listen: PageDeps["listen"];
  /** Subscribes the root events and asks for the first state; gives back the clean-up. */
  start(): () => void;
  refreshState(): Promise<void>;
  logout(): Promise<void>;
  launch(): Promise<void>;
  cancelLaunch(): Promise<void>;
  /** A game copy was chosen or located: the game is usable and the copies sheet goes. */
  gameChosen(gamePath: unknown): void;
}

const UPDATE_EVENTS: UpdateEvent[] = [
  EVENTS.updateAvailable,
  EVENTS.updateProgress,
  EVENTS.updateReady,
  EVENTS.updateError,
];

export function createPage({
  call,
  invoke = invokeCommand,
  listen,
  listening = () => undefined,
  timers,
}: PageDeps): Page {
  const store = createStore<PageState>(initialPageState());
  const toast = createNotices(store, timers);

  const refreshState = async () => {
    const reply = await call("app:getState");
    store.set(applyState(reply));
  };

  const subscribeRootEvents = () => [
    listen(EVENTS.launchStatus, (p) => {
      const status = readLaunchStatus(p);
      if (status) store.set({ launchStatus: status });
    }),
    listen(EVENTS.clientDownloadProgress, (p) => store.set((s) => ({ clientPercent: wholePercent(p, s.clientPercent) }))),
    listen(EVENTS.clientMoveProgress, (p) => store.set((s) => ({ movePercent: wholePercent(p, s.movePercent ?? 0) }))),
    ...UPDATE_EVENTS.map((e) =>
      listen(e, (p) =>
        store.set((s) => {
          const updater = nextUpdater(s.updater, e, p);
          // The overlay takes the whole window; a question left under it would pop up again later.
          return updater.state === "idle" ? { updater } : { updater, devModeConfirmOpen: false };
        }),
      ),
    ),
  ];

  const loadFirstState = async () => {
    try {
      const reply = await call("app:getState");
      store.set({ ...applyState(reply), ...startupIdentity(reply) });
    } catch {
      // The account screen with the default state is the best a page without a native side can show.
    }
    store.set({ loaded: true });
  };

  return {
    store,
    toast,
    call,
    invoke,
    listen,
    start() {
      const unsubscribe = subscribeRootEvents();
      // An update found before the page was up must still reach its overlay.
      listening();
      void loadFirstState();
      return () => unsubscribe.forEach((u) => u());
    },
    refreshState,
    async logout() {
      store.set({ accountMenuOpen: false });
      try {
        await call("auth:logout");
      } catch {
        // Signing out locally still matters when the native side could not be reached.
      }
      store.set({ authUser: null, settingsOpen: false, copiesOpen: false, devModeConfirmOpen: false });
    },
    launch: () => launch({ store, call, toast, refreshState }),
    cancelLaunch: () => cancelLaunch({ store, call, toast }),
    gameChosen(gamePath) {
      store.set((s) => ({
        gamePath: typeof gamePath === "string" && gamePath !== "" ? gamePath : s.gamePath,
        gameFound: true,
        copiesOpen: false,
      }));
      toast("ok", "Расположение игры сохранено");
    },
  };
}

export function createLivePage(): Page {
  return createPage({ call: callAction, listen: listenEvent, listening: pageListening });
}
