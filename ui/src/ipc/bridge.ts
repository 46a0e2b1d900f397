/** The channel the native shell injects before the page's scripts run. */
export interface KaveskBridge {
  /** Resolves with the reply value; rejects with an Error whose message is the failed call's text. */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Resolves once the subscription is confirmed, with the unsubscribe function. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  /**
   * Tells the native side that the page's listeners are in place: it holds every event sent before
   * this and delivers them now, in order.
   */
  listening(): void;
  /** Tells the native side that the page's first screen is drawn: the window may show now. */
  painted(): void;
}

declare global {
  interface Window {
    __KAVESK__?: KaveskBridge;
  }
}

export function bridge(): KaveskBridge {
  const b = typeof window === "undefined" ? undefined : window.__KAVESK__;
  if (!b) throw new Error("IPC bridge is not available");
  return b;
}
