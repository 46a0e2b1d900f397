import type { KaveskBridge } from "../../src/ipc/bridge";

export interface FakeBridge extends KaveskBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  /** Handlers by event, as the page registered them (confirmed or not). */
  handlers: Map<string, Set<(payload: unknown) => void>>;
  emit(event: string, payload: unknown): void;
  /** Confirms every pending subscription. */
  confirmAll(): void;
  /** How many times the page said its listeners are in place. */
  listened: number;
}

/**
 * A bridge whose replies come from `reply` and whose subscriptions stay unconfirmed until
 * `confirmAll`, so tests can unsubscribe in that window.
 */
export function installFakeBridge(
  reply: (cmd: string, args: Record<string, unknown>) => unknown = () => null,
): FakeBridge {
  const pending: (() => void)[] = [];
  const fake: FakeBridge = {
    calls: [],
    handlers: new Map(),
    listened: 0,
    listening() {
      fake.listened += 1;
    },
    painted() {},
    invoke(cmd, args) {
      fake.calls.push({ cmd, args });
      try {
        return Promise.resolve(reply(cmd, args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event, handler) {
      const set = fake.handlers.get(event) ?? new Set();
      fake.handlers.set(event, set);
      set.add(handler);
      return new Promise((resolve) => pending.push(() => resolve(() => set.delete(handler))));
    },
    emit(event, payload) {
      for (const h of fake.handlers.get(event) ?? []) h(payload);
    },
    confirmAll() {
      pending.splice(0).forEach((confirm) => confirm());
    },
  };
  (globalThis as { window?: unknown }).window = { __KAVESK__: fake };
  return fake;
}

export function removeBridge(): void {
  delete (globalThis as { window?: unknown }).window;
}

export const flush = () => new Promise((r) => setTimeout(r, 0));
