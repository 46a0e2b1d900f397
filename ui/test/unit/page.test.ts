import { describe, expect, it } from "vitest";
import { createPage } from "../../src/state/page";
import { initialPageState } from "../../src/state/pageState";
import { flush } from "./fakeBridge";

function harness(getState: () => unknown) {
  const handlers = new Map<string, (p: unknown) => void>();
  const unsubscribed: string[] = [];
  const calls: string[] = [];
  /** The events subscribed at the moment the page said it listens. */
  const listeningWith: string[][] = [];
  const page = createPage({
    listening: () => listeningWith.push([...handlers.keys()]),
    call: async (action) => {
      calls.push(action);
      if (action === "app:getState") return getState();
      return { ok: true };
    },
    listen: (event, handler) => {
      handlers.set(event, handler);
      return () => unsubscribed.push(event);
    },
  });
  return { page, handlers, unsubscribed, calls, listeningWith, emit: (e: string, p: unknown) => handlers.get(e)!(p) };
}

const ROOT_EVENTS = [
  "launch:status",
  "redm:download:progress",
  "client:move:progress",
  "update:available",
  "update:progress",
  "update:ready",
  "update:error",
  "work:ended",
];

describe("start of the page", () => {
  it("subscribes the root events, loads the state and unsubscribes them all on unmount", async () => {
    const { page, handlers, unsubscribed } = harness(() => ({ authUser: "rider", version: "2.1.7", gameFound: true }));
    const stop = page.start();
    expect([...handlers.keys()].sort()).toEqual([...ROOT_EVENTS].sort());
    expect(page.store.get().loaded).toBe(false);
    await flush();
    expect(page.store.get()).toMatchObject({ loaded: true, authUser: "rider", version: "2.1.7", gameFound: true });
    stop();
    expect(unsubscribed.sort()).toEqual([...ROOT_EVENTS].sort());
  });

  it("says it listens once, after the root events are subscribed and before the first state request", () => {
    const { page, listeningWith, calls } = harness(() => ({}));
    page.start();
    expect(listeningWith.map((events) => [...events].sort())).toEqual([[...ROOT_EVENTS].sort()]);
    expect(calls).toEqual(["app:getState"]);
  });

  it("keeps the defaults and still finishes loading when the state request fails", async () => {
    const { page } = harness(() => {
      throw new Error("no native side");
    });
    page.start();
    await flush();
    expect(page.store.get()).toEqual({ ...initialPageState(), loaded: true });
  });

  it("never changes the version or the user on a later refresh", async () => {
    let reply: unknown = { authUser: "rider", version: "2.1.7" };
    const { page } = harness(() => reply);
    page.start();
    await flush();
    reply = { authUser: "someone", version: "9.9.9", gamePath: "/g" };
    await page.refreshState();
    expect(page.store.get()).toMatchObject({ authUser: "rider", version: "2.1.7", gamePath: "/g" });
  });
});

describe("root events", () => {
  it("update the page state whenever they arrive", async () => {
    const { page, emit } = harness(() => ({}));
    page.start();
    emit("launch:status", { message: "Проверяем клиент", percent: 40 });
    emit("redm:download:progress", 55);
    emit("client:move:progress", 12);
    emit("update:available", { version: "2.2.0" });
    emit("update:progress", 30);
    expect(page.store.get()).toMatchObject({
      launchStatus: { message: "Проверяем клиент", percent: 40 },
      clientPercent: 55,
      movePercent: 12,
      updater: { state: "downloading", version: "2.2.0", percent: 30 },
    });
  });

  it("ignore payloads of the wrong shape", () => {
    const { page, emit } = harness(() => ({}));
    page.start();
    emit("redm:download:progress", 20);
    emit("redm:download:progress", "half");
    emit("launch:status", { percent: 3 });
    expect(page.store.get()).toMatchObject({ clientPercent: 20, launchStatus: null });
  });
});

describe("sign-out", () => {
  it.each([
    ["a successful reply", async () => ({ ok: true })],
    ["a failed call", async () => Promise.reject(new Error("gone"))],
  ])("returns to the account screen after %s and closes the sheets", async (_, reply) => {
    const page = createPage({ call: reply, listen: () => () => undefined });
    page.store.set({ authUser: "rider", accountMenuOpen: true, settingsOpen: true });
    const out = page.logout();
    expect(page.store.get()).toMatchObject({ accountMenuOpen: false, authUser: "rider" });
    await out;
    expect(page.store.get()).toMatchObject({ authUser: null, settingsOpen: false });
  });
});
