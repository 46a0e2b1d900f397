import type { Store } from "../state/store";
import type { Toast, ToastKind } from "../state/pageState";

export const OK_LIFETIME_MS = 4200;
const MAX_ERROR_LIFETIME_MS = 20_000;
const MS_PER_ERROR_CHAR = 60;

/** Errors stay long enough to be read: 60 ms per UTF-16 unit, between the ok lifetime and 20 s. */
export function noticeLifetime(kind: ToastKind, text: string): number {
  if (kind === "ok") return OK_LIFETIME_MS;
  return Math.min(MAX_ERROR_LIFETIME_MS, Math.max(OK_LIFETIME_MS, MS_PER_ERROR_CHAR * text.length));
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const browserTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

export type ShowToast = (kind: ToastKind, text: string) => void;

/** One notice at a time: a new one replaces the old at once and gets its own full lifetime. */
export function createNotices(store: Store<{ toast: Toast | null }>, timers: Timers = browserTimers): ShowToast {
  let timer: unknown = null;
  let seq = 0;
  return (kind, text) => {
    if (timer !== null) timers.clearTimeout(timer);
    const toast: Toast = { kind, text, id: ++seq };
    store.set({ toast });
    timer = timers.setTimeout(
      () => {
        timer = null;
        if (store.get().toast === toast) store.set({ toast: null });
      },
      noticeLifetime(kind, text),
    );
  };
}
