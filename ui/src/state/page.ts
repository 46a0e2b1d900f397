import { callAction, invokeCommand, listenEvent, pageListening, pagePainted } from "../ipc/actions";
import { EVENTS } from "../ipc/events";
import { browserTimers, createNotices, type ShowToast, type Timers } from "../notices/toast";
import { confirmMove, downloadClient, verifyClient } from "./client";
import { cancelLaunch, launch } from "./launch";
import {
  applyState,
  IDLE_UPDATER,
  initialPageState,
  nextUpdater,
  readLaunchStatus,
  startupIdentity,
  wholePercent,
  type PageState,
  type UpdateEvent,
  type UpdaterView,
} from "./pageState";
import { createStore, type Store } from "./store";
import { createEndCount, createWorkTakeover, NO_FRAMES, type Frames, type TakenWork, type WorkName } from "./work";

export interface PageDeps {
  call: (action: string, value?: unknown) => Promise<unknown>;
  /** Commands the page calls by their own names, outside the action table. */
  invoke?: (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
  listen: (event: string, handler: (payload: unknown) => void) => () => void;
  /** Says that the root listeners are subscribed; events held until then arrive after it. */
  listening?: () => void;
  /** Says that the first screen is drawn: the window shows the page from its next frame. */
  painted?: () => void;
  /** The page's frames as its window draws them; without them the page has no window to wait for. */
  frames?: Frames;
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
  /** The first screen is drawn as the player will see it. */
  painted(): void;
  refreshState(): Promise<void>;
  logout(): Promise<void>;
  launch(): Promise<void>;
  cancelLaunch(): Promise<void>;
  /** A game copy was chosen or located: the game is usable and the copies sheet goes. */
  gameChosen(gamePath: unknown): void;
  /** The game download a page that is gone started, for the copies sheet to follow; once. */
  takeDownload(): TakenWork | null;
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
  painted = () => undefined,
  frames,
  timers = browserTimers,
}: PageDeps): Page {
  const store = createStore<PageState>(initialPageState());
  const toast = createNotices(store, timers);

  const refreshState = async () => {
    const reply = await call("app:getState");
    store.set(applyState(reply));
  };

  // The native side keeps each end until a page has shown it; a page that dies first leaves it to the next.
  const endCount = createEndCount(
    frames ?? NO_FRAMES,
    timers,
    (id) => void call("work:taken", id).catch(() => undefined),
    { onScreen: frames === undefined },
  );
  const work = createWorkTakeover((id) => endCount.heard(id));
  let takenDownload: TakenWork | null = null;

  /** The update the launcher runs on its own, as its events so far built it. */
  const updaterFrom = (events: Record<string, unknown>): UpdaterView =>
    UPDATE_EVENTS.reduce(
      (view, e) => (e in events && e !== EVENTS.updateError ? nextUpdater(view, e, events[e]) : view),
      IDLE_UPDATER,
    );

  // The work a page that is gone left running comes up on this page exactly as if it had started it:
  // the same state machines, waiting on the work's end instead of their own call.
  const takeOver = (taken: TakenWork[]) => {
    const deps = { store, call, toast, refreshState };
    for (const w of taken) {
      const work = w.work as WorkName;
      switch (work) {
        case "launcherUpdate": {
          const view = updaterFrom(w.events);
          // Events that came since this page listens are newer; the version is known only here.
          store.set((s) =>
            s.updater.state === "idle"
              ? { updater: view }
              : { updater: { ...s.updater, version: s.updater.version || view.version } },
          );
          break;
        }
        case "clientInstall":
          void downloadClient(deps, w);
          break;
        // Both are started from the settings sheet, and end on it.
        case "clientVerify":
          store.set({ settingsOpen: true });
          void verifyClient(deps, w);
          break;
        case "clientMove": {
          const dir = typeof w.args.dir === "string" ? w.args.dir : "";
          const free = typeof w.args.free === "number" ? w.args.free : null;
          store.set({ settingsOpen: true, moveTarget: { dir, existing: false, free }, movePercent: null });
          void confirmMove(deps, w);
          break;
        }
        case "launch":
          void launch(deps, w);
          break;
        case "gameDownload":
          takenDownload = w;
          store.set({ copiesOpen: true });
          break;
        default: {
          // A name of WORK_NAMES without its case here does not compile.
          const unknown: never = work;
          void unknown;
        }
      }
    }
  };

  const subscribeRootEvents = () => [
    listen(EVENTS.launchStatus, (p) => {
      const status = readLaunchStatus(p);
      if (status) store.set({ launchStatus: status });
    }),
    listen(EVENTS.clientDownloadProgress, (p) =>
      store.set((s) => ({ clientPercent: wholePercent(p, s.clientPercent) })),
    ),
    listen(EVENTS.clientMoveProgress, (p) => store.set((s) => ({ movePercent: wholePercent(p, s.movePercent ?? 0) }))),
    listen(EVENTS.workEnded, (p) => work.ended(p)),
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
    let running: unknown = [];
    let ended: unknown = [];
    try {
      const reply = await call("app:getState");
      store.set({ ...applyState(reply), ...startupIdentity(reply) });
      ({ running, ended } = (reply as { running?: unknown; ended?: unknown } | null) ?? {});
    } catch {
      // The account screen with the default state is the best a page without a native side can show.
    }
    // Before the first screen is drawn, so it comes up with the work's own sheet and bar.
    takeOver(work.take(running, ended));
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
    painted() {
      painted();
      endCount.pageOnScreen();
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
    takeDownload() {
      const taken = takenDownload;
      takenDownload = null;
      return taken;
    },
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

// A frame's callbacks run before it is drawn; the next frame's run once it has been.
const browserFrames: Frames = {
  afterNextFrame: (then) => requestAnimationFrame(() => requestAnimationFrame(() => then())),
};

export function createLivePage(): Page {
  return createPage({
    call: callAction,
    listen: listenEvent,
    listening: pageListening,
    painted: pagePainted,
    frames: browserFrames,
  });
}
