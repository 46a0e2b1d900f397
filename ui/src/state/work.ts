import { asReply } from "../ipc/reply";

/**
 * Work the native side runs for the page that goes on when the page ends (its web process died): a
 * new page finds it in the first state reply and takes it over, showing it as if its own call still
 * waited. Its answer comes with the "work:ended" event (src/core/running_work.hpp).
 */
export interface RunningWork {
  id: number;
  /** "gameDownload", "clientInstall", "clientVerify", "clientMove", "launch", "launcherUpdate". */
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

export interface WorkTakeover {
  /** The "work:ended" listener; subscribed before the page says it listens. */
  ended(payload: unknown): void;
  /**
   * Called once with the first state reply's `running`: the work to take over, oldest first, one per
   * kind. Work that ended before this answer (its end held while no page listened) is in it too,
   * already settled, so its end is shown as it would have been.
   */
  take(running: unknown): TakenWork[];
}

export function createWorkTakeover(): WorkTakeover {
  let took = false;
  // Ends heard before the first state: the work of a page that is gone, whether the state still
  // lists it or not.
  const early = new Map<number, { run: RunningWork; end: End }>();
  const waiting = new Map<number, (end: End) => void>();

  return {
    ended(payload) {
      const run = readRunningWork(payload);
      if (!run) return;
      const end = readEnd(payload);
      if (!took) {
        early.set(run.id, { run, end });
        return;
      }
      // Ends of work this page started itself reach it through its own call.
      const resolve = waiting.get(run.id);
      waiting.delete(run.id);
      resolve?.(end);
    },
    take(running) {
      if (took) return [];
      took = true;
      const listed = (Array.isArray(running) ? running : []).map(readRunningWork).filter((r) => r !== null);
      const all: TakenWork[] = [];
      for (const run of listed) {
        const ended = early.get(run.id);
        if (ended) {
          early.delete(run.id);
          all.push({ ...run, reply: settle(ended.end) });
          continue;
        }
        all.push({
          ...run,
          reply: new Promise<End>((resolve) => waiting.set(run.id, resolve)).then(settle),
        });
      }
      for (const { run, end } of early.values()) all.push({ ...run, reply: settle(end) });
      early.clear();
      all.sort((a, b) => a.id - b.id);
      // Work whose screen is not up yet may end first; its taker reads the answer when it comes.
      for (const w of all) w.reply.catch(() => undefined);
      // One of each kind: a second one listed is a call the native side is about to refuse.
      const seen = new Set<string>();
      return all.filter((w) => {
        if (seen.has(w.work)) {
          waiting.delete(w.id);
          w.reply.catch(() => undefined);
          return false;
        }
        seen.add(w.work);
        return true;
      });
    },
  };
}
