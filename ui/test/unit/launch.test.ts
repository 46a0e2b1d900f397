import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { servers } from "../../src/config";
import { createPage, type Page } from "../../src/state/page";
import type { PageState } from "../../src/state/pageState";

type Reply = unknown | Error;

/** A native side whose replies are decided per call; a held call waits for `settle`. */
function scripted(replies: Record<string, Reply | "hold">) {
  const calls: { action: string; value: unknown }[] = [];
  const held = new Map<string, (r: Reply) => void>();
  const call = (action: string, value?: unknown): Promise<unknown> => {
    calls.push({ action, value });
    const r = replies[action];
    if (r === "hold")
      return new Promise((resolve, reject) => held.set(action, (x) => (x instanceof Error ? reject(x) : resolve(x))));
    return r instanceof Error ? Promise.reject(r) : Promise.resolve(r);
  };
  const settle = (action: string, r: Reply) => held.get(action)!(r);
  return { calls, call, settle };
}

const ready: Partial<PageState> = {
  authUser: "rider",
  client: { found: true, lost: false, dir: "/c", install: { dir: "/c", existing: true, free: null } },
  gameFound: true,
};

function pageWith(replies: Record<string, Reply | "hold">, state: Partial<PageState> = ready) {
  const native = scripted(replies);
  const page = createPage({ call: native.call, listen: () => () => undefined });
  page.store.set(state);
  return { page, ...native, actions: () => native.calls.map((c) => c.action) };
}

const flags = (page: Page) => {
  const { launching, cancelling, launchStatus } = page.store.get();
  return { launching, cancelling, launchStatus };
};
const IDLE = { launching: false, cancelling: false, launchStatus: null };

beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] }));
afterEach(() => vi.useRealTimers());

describe("launch", () => {
  it("shows the first status while the connect call runs and sends the chosen server", async () => {
    const { page, calls, settle } = pageWith({ "launch:connect": "hold" });
    const done = page.launch();
    expect(flags(page)).toEqual({
      launching: true,
      cancelling: false,
      launchStatus: { message: "Запуск…", percent: null },
    });
    expect(calls).toEqual([{ action: "launch:connect", value: servers[0]!.serverIp }]);
    settle("launch:connect", { ok: true });
    await done;
    expect(flags(page)).toEqual(IDLE);
    expect(page.store.get().toast).toMatchObject({ kind: "ok", text: "Игровое меню готово" });
  });

  it.each<[string, Reply, { kind: string; text: string }, string[]]>([
    ["a cancelled launch", { ok: false, cancelled: true }, { kind: "ok", text: "Запуск отменён" }, []],
    [
      "a failure with a text",
      { ok: false, error: "Игра не найдена" },
      { kind: "err", text: "Игра не найдена" },
      ["app:getState"],
    ],
    ["a failure without a text", { ok: false }, { kind: "err", text: "Не удалось запустить" }, ["app:getState"]],
    ["a refused call", new Error("invalid args"), { kind: "err", text: "Не удалось запустить KAVESK_MP" }, []],
  ])("%s ends idle with its notice", async (_, reply, toast, after) => {
    const { page, actions } = pageWith({ "launch:connect": reply, "app:getState": { ...ready } });
    await page.launch();
    expect(flags(page)).toEqual(IDLE);
    expect(page.store.get().toast).toMatchObject(toast);
    expect(actions().slice(1)).toEqual(after);
    expect(page.store.get().authUser).toBe("rider");
  });

  it("returns to the account screen when the session has expired, and still refreshes", async () => {
    const { page, actions } = pageWith({
      "launch:connect": { ok: false, reauthenticate: true, error: "Сессия истекла. Войдите снова." },
      "app:getState": { gameFound: true },
    });
    page.store.set({ accountMenuOpen: true, settingsOpen: true });
    await page.launch();
    expect(page.store.get()).toMatchObject({ authUser: null, accountMenuOpen: false, settingsOpen: false, ...IDLE });
    expect(page.store.get().toast).toMatchObject({ kind: "err", text: "Сессия истекла. Войдите снова." });
    expect(actions()).toEqual(["launch:connect", "app:getState"]);
  });

  it("reports the launch failure when the refresh after it fails", async () => {
    const { page } = pageWith({ "launch:connect": { ok: false, error: "x" }, "app:getState": new Error("gone") });
    await page.launch();
    expect(page.store.get().toast).toMatchObject({ kind: "err", text: "Не удалось запустить KAVESK_MP" });
    expect(flags(page)).toEqual(IDLE);
  });

  it.each<[string, Partial<PageState>]>([
    ["no user is signed in", { authUser: null }],
    ["the client state is unknown", { client: null }],
    [
      "the client is missing",
      { client: { found: false, lost: false, dir: "/c", install: { dir: "/c", existing: false, free: null } } },
    ],
    ["the game is not found", { gameFound: false }],
    ["a launch already runs", { launching: true }],
  ])("does nothing and shows nothing when %s", async (_, change) => {
    const { page, calls } = pageWith({}, { ...ready, ...change });
    const before = page.store.get();
    await page.launch();
    expect(calls).toEqual([]);
    expect(page.store.get()).toBe(before);
  });

  it("falls back to the first server when the chosen id is unknown", async () => {
    const { page, calls } = pageWith({ "launch:connect": { ok: true } }, { ...ready, selectedServer: "gone" });
    await page.launch();
    expect(calls[0]?.value).toBe(servers[0]!.serverIp);
  });
});

describe("cancel", () => {
  it("holds the cancelling display until the launch itself replies", async () => {
    const { page, settle } = pageWith({ "launch:connect": "hold", "launch:cancel": { ok: true } });
    const launched = page.launch();
    await page.cancelLaunch();
    expect(flags(page)).toMatchObject({ launching: true, cancelling: true });
    settle("launch:connect", { ok: false, cancelled: true });
    await launched;
    expect(flags(page)).toEqual(IDLE);
    expect(page.store.get().toast).toMatchObject({ kind: "ok", text: "Запуск отменён" });
  });

  it("returns to the launching display when nothing was running", async () => {
    const { page } = pageWith({ "launch:connect": "hold", "launch:cancel": { ok: false } });
    void page.launch();
    await page.cancelLaunch();
    expect(flags(page)).toMatchObject({ launching: true, cancelling: false });
    expect(page.store.get().toast).toBeNull();
  });

  it("returns to the launching display with a notice when the call fails", async () => {
    const { page } = pageWith({ "launch:connect": "hold", "launch:cancel": new Error("boom") });
    void page.launch();
    await page.cancelLaunch();
    expect(flags(page)).toMatchObject({ launching: true, cancelling: false });
    expect(page.store.get().toast).toMatchObject({ kind: "err", text: "Не удалось отменить запуск" });
  });

  it("sends one cancel however often it is pressed, and none while idle", async () => {
    const { page, actions } = pageWith({ "launch:connect": "hold", "launch:cancel": "hold" });
    await page.cancelLaunch();
    expect(actions()).toEqual([]);
    void page.launch();
    void page.cancelLaunch();
    void page.cancelLaunch();
    expect(actions()).toEqual(["launch:connect", "launch:cancel"]);
  });
});
