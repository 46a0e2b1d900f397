import type { FolderStorage } from "../../src/state/downloadFolder";

export type Reply = unknown;

/**
 * A native side whose replies are decided per action: a value, an Error (the call fails), or "hold",
 * which keeps the call open until `settle` answers it. Calls are answered in the order they were held.
 */
export function scripted(replies: Record<string, Reply | "hold"> = {}) {
  const calls: { action: string; value: unknown }[] = [];
  const held = new Map<string, ((r: Reply) => void)[]>();
  const call = (action: string, value?: unknown): Promise<unknown> => {
    calls.push({ action, value });
    const r = replies[action];
    if (r === "hold")
      return new Promise((resolve, reject) => {
        const queue = held.get(action) ?? [];
        queue.push((x) => (x instanceof Error ? reject(x) : resolve(x)));
        held.set(action, queue);
      });
    return r instanceof Error ? Promise.reject(r) : Promise.resolve(r);
  };
  const settle = async (action: string, r: Reply) => {
    const next = held.get(action)?.shift();
    if (!next) throw new Error(`no held call of ${action}`);
    next(r);
    await new Promise((done) => setTimeout(done, 0));
  };
  return { calls, call, settle, replies, actions: () => calls.map((c) => c.action) };
}

export function memoryStorage(initial: Record<string, string> = {}): FolderStorage & { data: Map<string, string> } {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
    removeItem: (k) => void data.delete(k),
  };
}
