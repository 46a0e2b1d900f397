import { describe, expect, it } from "vitest";
import { createGameCopies } from "../../src/state/gameCopies";
import { createPage } from "../../src/state/page";
import { createWorkTakeover } from "../../src/state/work";
import { flush } from "./fakeBridge";
import { memoryStorage } from "./scripted";

/** A page that loads while the native side runs `running`; its calls are recorded and answered at once. */
function reloaded(running: unknown[], answers: Record<string, unknown> = {}) {
  const handlers = new Map<string, (p: unknown) => void>();
  const calls: string[] = [];
  let states = 0;
  const page = createPage({
    call: async (action) => {
      calls.push(action);
      if (action === "app:getState") {
        states += 1;
        return { authUser: "rider", gameFound: true, client: { found: true }, running: states === 1 ? running : [] };
      }
      return action in answers ? answers[action] : { ok: true };
    },
    listen: (event, handler) => {
      handlers.set(event, handler);
      return () => undefined;
    },
  });
  const toasts = () => page.store.get().toast;
  return { page, calls, toasts, emit: (e: string, p: unknown) => handlers.get(e)!(p), s: () => page.store.get() };
}

const ended = (id: number, work: string, end: Record<string, unknown>, args = {}) => ({
  id,
  work,
  args,
  events: {},
  ...end,
});

describe("a page that loads while work runs", () => {
  it("shows a client install with its last percent, without a call of its own, and its success at the end", async () => {
    const t = reloaded([{ id: 3, work: "clientInstall", args: {}, events: { "redm:download:progress": 42 } }]);
    t.page.start();
    await flush();
    expect(t.s()).toMatchObject({ loaded: true, installing: true, clientPercent: 42 });
    expect(t.calls).toEqual(["app:getState"]);

    t.emit("redm:download:progress", 43);
    expect(t.s().clientPercent).toBe(43);
    t.emit("work:ended", ended(3, "clientInstall", { reply: { ok: true, replaced: 12 } }));
    await flush();
    expect(t.toasts()).toMatchObject({ kind: "ok", text: "KAVESK_MP успешно установлен" });
    expect(t.calls).toEqual(["app:getState", "app:getState"]);
    expect(t.s().installing).toBe(false);
  });

  it("shows the end of work that ended before its first state, once, even when that state still lists it", async () => {
    const t = reloaded([{ id: 4, work: "clientVerify", args: {}, events: {} }]);
    t.page.start();
    // Held while no page listened: it arrives before the first state's answer.
    t.emit("work:ended", ended(4, "clientVerify", { reply: { ok: true, replaced: 2 } }));
    t.emit("work:ended", ended(5, "clientMove", { reply: { ok: false, error: "Нет места" } }, { dir: "/new" }));
    await flush();
    await flush();
    expect(t.s()).toMatchObject({ verifying: false, moveTarget: null, movePercent: null });
    // Two notices in all: the verification's, then the move's.
    expect(t.toasts()).toMatchObject({ kind: "err", text: "Нет места", id: 2 });
    expect(t.calls.filter((c) => c === "redm:verify" || c === "client:move")).toEqual([]);
  });

  it("ignores the end of work it started itself: its own call answers that", async () => {
    const t = reloaded([]);
    t.page.start();
    await flush();
    t.emit("work:ended", ended(9, "launch", { reply: { ok: false, cancelled: true } }));
    await flush();
    expect(t.toasts()).toBeNull();
    expect(t.s().launching).toBe(false);
  });

  it("follows a launch with its status and server, cancels it, and reads a failed call as its own", async () => {
    const t = reloaded(
      [
        {
          id: 7,
          work: "launch",
          args: { serverIp: "no-such-server" },
          events: { "launch:status": { message: "Обновляем KAVESK_MP", percent: 30 } },
        },
      ],
      { "launch:cancel": { ok: true } },
    );
    t.page.start();
    await flush();
    expect(t.s()).toMatchObject({ launching: true, launchStatus: { message: "Обновляем KAVESK_MP", percent: 30 } });
    await t.page.cancelLaunch();
    expect(t.calls).toContain("launch:cancel");
    expect(t.s().cancelling).toBe(true);
    t.emit("work:ended", ended(7, "launch", { failure: "channel closed" }));
    await flush();
    expect(t.toasts()).toMatchObject({ kind: "err", text: "Не удалось запустить KAVESK_MP" });
    expect(t.s()).toMatchObject({ launching: false, cancelling: false, launchStatus: null });
  });

  it("shows the launcher's update with its version, also when a later percent came first", async () => {
    const t = reloaded([
      {
        id: 1,
        work: "launcherUpdate",
        args: {},
        events: { "update:available": { version: "2.3.0" }, "update:progress": 40 },
      },
    ]);
    t.page.start();
    t.emit("update:progress", 41);
    await flush();
    expect(t.s().updater).toEqual({ state: "downloading", version: "2.3.0", percent: 41 });
  });

  it("opens the game copies sheet on a running download and hands it over once", async () => {
    const t = reloaded([{ id: 2, work: "gameDownload", args: { dir: "E:\\RDR2" }, events: {} }]);
    t.page.start();
    await flush();
    expect(t.s().copiesOpen).toBe(true);
    expect(t.page.takeDownload()?.args).toEqual({ dir: "E:\\RDR2" });
    expect(t.page.takeDownload()).toBeNull();
  });
});

describe("the game download a page that is gone started", () => {
  function taken(events: Record<string, unknown> = {}) {
    const work = createWorkTakeover();
    const [download] = work.take([{ id: 2, work: "gameDownload", args: { dir: "E:\\RDR2" }, events }]);
    const calls: string[] = [];
    const storage = memoryStorage({});
    const progress = new Set<(p: unknown) => void>();
    let handed = false;
    const copies = createGameCopies({
      call: async (action) => {
        calls.push(action);
        return action === "game:detect" ? { ok: true, copies: [], downloadBytes: 120e9 } : { ok: true };
      },
      listen: (_event, handler) => {
        progress.add(handler);
        return () => progress.delete(handler);
      },
      toast: () => undefined,
      gameChosen: () => undefined,
      storage,
      takeDownload: () => (handed ? null : ((handed = true), download!)),
    });
    return { work, copies, calls, storage, s: () => copies.store.get() };
  }

  it("shows its view with the last progress and pause working, then its pause", async () => {
    const t = taken({
      "game:download:progress": { downloaded: 30e9, total: 120e9, bytesPerSecond: 0, retrying: false },
    });
    t.copies.open();
    await flush();
    expect(t.s()).toMatchObject({ downloadView: true, folder: "E:\\RDR2", phase: "active" });
    expect(t.s().progress?.downloaded).toBe(30e9);
    expect(t.calls).not.toContain("game:download");

    await t.copies.pause();
    expect(t.calls).toContain("game:pauseDownload");
    t.work.ended({ id: 2, work: "gameDownload", reply: { ok: false, paused: true, downloaded: 31e9, total: 120e9 } });
    await flush();
    expect(t.s()).toMatchObject({ phase: "paused", progress: { downloaded: 31e9 } });
  });

  it("shows its end: the copy listed and the folder forgotten", async () => {
    const t = taken();
    t.copies.open();
    await flush();
    t.work.ended({ id: 2, work: "gameDownload", reply: { ok: true, gamePath: "E:\\RDR2" } });
    await flush();
    expect(t.s()).toMatchObject({ downloadView: false, justDownloaded: true, selected: "E:\\RDR2", phase: "idle" });
    expect(t.storage.data.size).toBe(0);
  });
});
