import { asReply } from "../ipc/reply";
import type { Timers } from "../notices/toast";

/**
 * The work a page takes over, by the names the native side gives it (src/core/running_work.hpp); each
 * is shown by its own case in the page (state/page.ts), and the tests hold the two lists together.
 */
export const WORK_NAMES = [
  "gameDownload",
  "clientInstall",
  "clientVerify",
  "clientMove",
  "launch",
  "launcherUpdate",
] as const;
export type WorkName = (typeof WORK_NAMES)[number];

/**
 * Work the native side runs for the page that goes on when the page ends (its web process died): a
 * new page finds it in the first state reply and takes it over, showing it as if its own call still
 * waited. Its answer comes with the "work:ended" event (src/core/running_work.hpp); an end stays in
 * the state's `ended` until a page has had it on screen a while and says so ("work:taken").
 */
export interface RunningWork {
  id: number;
  /** One of WORK_NAMES, or a name this page does not know (it shows nothing for it). */
  work: string;
  /** What the work was started with (the folder, the server). */
  args: Record<string, unknown>;
  /** The latest payload of each event the work sent. */
  events: Record<string, unknown>;
}

/** Work this page took over: `reply` settles as the call that started it would have. */
export interface TakenWork extends RunningWork {
  reply: Promise<unknown>;
}

type End = { reply: unknown } | { failure: string };

export function readRunningWork(value: unknown): RunningWork | null {
  const r = asReply(value);
  if (typeof r.id !== "number" || typeof r.work !== "string") return null;
  return { id: r.id, work: r.work, args: asReply(r.args), events: asReply(r.events) };
}

function readEnd(value: unknown): End {
  const r = asReply(value);
  if ("reply" in r) return { reply: r.reply };
  return { failure: typeof r.failure === "string" ? r.failure : "" };
}

function settle(end: End): Promise<unknown> {
  // A call that failed as a whole rejects, as the shell rejects the page's own call.
  return "reply" in end ? Promise.resolve(end.reply) : Promise.reject(new Error(end.failure));
}

/**
 * How long an end stays on the screen before the page takes it: a page whose process dies sooner (its
 * notice maybe never drawn) leaves the end to the page that loads next, which shows it again.
 */
export const END_SHOWN_MS = 2000;

/** The page's frames as the window draws them. */
export interface Frames {
  /** Runs `then` once the frame drawn next, with what the page holds now, is on the screen. */
  afterNextFrame(then: () => void): void;
}

/** A page without a window: what it holds counts as on the screen at once. */
export const NO_FRAMES: Frames = { afterNextFrame: (then) => then() };

/**
 * Counts each end's time on the screen from the first frame drawn with it, and says `shown` once it
 * has been there END_SHOWN_MS. A page loaded in a dead page's place hears its ends before the window
 * shows it (it draws under the window's cover until it says it has painted), so no count starts
 * before the page is on the screen: an end counted from there would pass its time unseen.
 */
export interface EndCount {
  heard(id: number): void;
  /** The page has said it painted: the window shows its frames from now on. */
  pageOnScreen(): void;
}

export function createEndCount(
  frames: Frames,
  timers: Timers,
  shown: (id: number) => void,
  { onScreen = false } = {},
): EndCount {
  let visible = onScreen;
  const waiting: number[] = [];
  const count = (id: number) => frames.afterNextFrame(() => void timers.setTimeout(() => shown(id), END_SHOWN_MS));
  return {
    heard(id) {
      if (visible) count(id);
      else waiting.push(id);
    },
    pageOnScreen() {
      if (visible) return;
      visible = true;
      waiting.splice(0).forEach(count);
    },
  };
}

export interface WorkTakeover {
  /** The "work:ended" listener; subscribed before the page says it listens. */
  ended(payload: unknown): void;
  /**
   * Called once with the first state reply's `running` and `ended` (the ends no page has taken): the
   * work to take over, oldest first, one per kind. Work that ended before this answer (its end held
   * while no page listened, or kept since) is in it too, already settled, so its end is shown as it
   * would have been; an end gives way to a later run of its kind that is still under way.
   */
  take(running: unknown, ended?: unknown): TakenWork[];
}

/** `heard`: called with the id of each end this page has had, for the page to take it in time. */
export function createWorkTakeover(heard: (id: number) => void = () => undefined): WorkTakeover {
  let took = false;
  // Ends heard before the first state: the work of a page that is gone, whether the state still
  // lists it or not.
  const early = new Map<number, { run: RunningWork; end: End }>();
  const waiting = new Map<number, (end: End) => void>();

  const endOf = (run: RunningWork, end: End) => {
    if (!early.has(run.id)) early.set(run.id, { run, end });
    heard(run.id);
  };

  return {
    ended(payload) {
      const run = readRunningWork(payload);
      if (!run) return;
      const end = readEnd(payload);
      if (!took) return endOf(run, end);
      heard(run.id);
      // Ends of work this page started itself reach it through its own call.
      const resolve = waiting.get(run.id);
      waiting.delete(run.id);
      resolve?.(end);
    },
    take(running, ended) {
      if (took) return [];
      took = true;
      const list = (value: unknown) => (Array.isArray(value) ? value : []);
      for (const kept of list(ended)) {
        const run = readRunningWork(kept);
        if (run) endOf(run, readEnd(kept));
      }
      const listed = list(running)
        .map(readRunningWork)
        .filter((r) => r !== null);
      const under: TakenWork[] = [];
      const over: TakenWork[] = [];
      for (const run of listed) {
        const ended = early.get(run.id);
        if (ended) {
          early.delete(run.id);
          over.push({ ...run, reply: settle(ended.end) });
          continue;
        }
        under.push({
          ...run,
          reply: new Promise<End>((resolve) => waiting.set(run.id, resolve)).then(settle),
        });
      }
      for (const { run, end } of early.values()) over.push({ ...run, reply: settle(end) });
      early.clear();
      // Work whose screen is not up yet may end first; its taker reads the answer when it comes.
      for (const w of [...under, ...over]) w.reply.catch(() => undefined);
      // One of each kind: the oldest still under way (a second one listed is a call the native side is
      // about to refuse), else the latest end.
      under.sort((a, b) => a.id - b.id);
      over.sort((a, b) => b.id - a.id);
      const seen = new Set<string>();
      const shown = [...under, ...over].filter((w) => {
        if (seen.has(w.work)) {
          waiting.delete(w.id);
          return false;
        }
        seen.add(w.work);
        return true;
      });
      return shown.sort((a, b) => a.id - b.id);
    },
  };
}
