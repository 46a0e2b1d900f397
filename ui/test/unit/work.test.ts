import { afterEach, describe, expect, it, vi } from "vitest";
import { freeSpaceText } from "../../src/formats";
import { createGameCopies } from "../../src/state/gameCopies";
import { createPage } from "../../src/state/page";
import { visibleSheets } from "../../src/state/sheets";
import { createWorkTakeover, END_SHOWN_MS, type Frames } from "../../src/state/work";
import { flush } from "./fakeBridge";
import { memoryStorage } from "./scripted";

/**
 * A page that loads while the native side runs `running` and keeps the ends no page has taken,
 * `ended`; its calls are recorded (with their value, when there is one) and answered at once.
 */
function reloaded(
  running: unknown[],
  answers: Record<string, unknown> = {},
  ended: unknown[] = [],
  window: { frames?: Frames; painted?: () => void } = {},
) {
  const handlers = new Map<string, (p: unknown) => void>();
  const calls: string[] = [];
  const values: unknown[] = [];
  let states = 0;
  const page = createPage({
    call: async (action, value) => {
      calls.push(action);
      values.push(value);
      if (action === "app:getState") {
        states += 1;
        const first = states === 1;
        return {
          authUser: "rider",
          gameFound: true,
          client: { found: true, dir: "C:\\KAVESK_MP" },
          running: first ? running : [],
          ended: first ? ended : [],
        };
      }
      return action in answers ? answers[action] : { ok: true };
    },
    listen: (event, handler) => {
      handlers.set(event, handler);
      return () => undefined;
    },
    ...window,
  });
  const toasts = () => page.store.get().toast;
  const taken = () => values.filter((_, i) => calls[i] === "work:taken");
  return {
    page,
    calls,
    taken,
    toasts,
    emit: (e: string, p: unknown) => handlers.get(e)!(p),
    s: () => page.store.get(),
  };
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

describe("a taken-over sheet shows what a page-started one shows", () => {
  it("gives a taken-over move the free space of its target, as the folder's pick gave it", async () => {
    const t = reloaded([
      { id: 6, work: "clientMove", args: { dir: "D:\\Games\\KAVESK_MP", free: 2 * 2 ** 30 }, events: {} },
    ]);
    t.page.start();
    await flush();
    expect(t.s().moveTarget).toEqual({ dir: "D:\\Games\\KAVESK_MP", existing: false, free: 2 * 2 ** 30 });
    expect(`Новая папка. ${freeSpaceText(t.s().moveTarget!.free)}`).toBe("Новая папка. Свободно 2,0 ГБ");
  });

  it.each([
    ["clientVerify", "verifyFiles", { ok: true, replaced: 0 }, {}],
    ["clientMove", "moveClient", { ok: true, cleaned: true }, { dir: "D:\\KAVESK_MP", free: 1e9 }],
  ])("ends a taken-over %s on the settings sheet it was started from", async (work, sheet, reply, args) => {
    const t = reloaded([{ id: 4, work, args, events: {} }]);
    t.page.start();
    await flush();
    // Its sheet lies over the settings, as when the player started it there.
    expect(visibleSheets(t.s())).toMatchObject({ settings: true, [sheet]: true });
    t.emit("work:ended", ended(4, work, { reply }, args));
    await flush();
    await flush();
    expect(t.toasts()?.kind).toBe("ok");
    expect(visibleSheets(t.s())).toMatchObject({ settings: true, [sheet]: false });
  });
});

describe("an end no page has taken", () => {
  afterEach(() => vi.useRealTimers());

  it("is shown by the next page from its first state, and taken once it has been on screen a while", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const t = reloaded([], {}, [ended(3, "clientInstall", { reply: { ok: true, replaced: 5 } })]);
    t.page.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.toasts()).toMatchObject({ kind: "ok", text: "KAVESK_MP успешно установлен" });
    expect(t.s().installing).toBe(false);
    expect(t.taken()).toEqual([]);
    await vi.advanceTimersByTimeAsync(END_SHOWN_MS);
    expect(t.taken()).toEqual([3]);
  });

  it("of a game download opens the copies sheet on its end", async () => {
    const t = reloaded([], {}, [
      ended(2, "gameDownload", { reply: { ok: true, gamePath: "E:\\RDR2" } }, { dir: "E:\\RDR2" }),
    ]);
    t.page.start();
    await flush();
    expect(t.s().copiesOpen).toBe(true);
    const download = t.page.takeDownload();
    await expect(download?.reply).resolves.toEqual({ ok: true, gamePath: "E:\\RDR2" });
  });

  it("is taken a while after this page heard it, whether it started the work or took it over", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const t = reloaded([{ id: 7, work: "clientVerify", args: {}, events: {} }]);
    t.page.start();
    await vi.advanceTimersByTimeAsync(0);
    t.emit("work:ended", ended(7, "clientVerify", { reply: { ok: true, replaced: 0 } }));
    // This page's own launch: its answer comes through its call.
    t.emit("work:ended", ended(9, "launch", { reply: { ok: true } }));
    await vi.advanceTimersByTimeAsync(END_SHOWN_MS - 1);
    expect(t.taken()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.taken()).toEqual([7, 9]);
  });

  it("gives way to a later run of its kind, which is shown instead", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const t = reloaded(
      [
        {
          id: 8,
          work: "launch",
          args: {},
          events: { "launch:status": { message: "Обновляем KAVESK_MP", percent: 30 } },
        },
      ],
      {},
      [ended(5, "launch", { reply: { ok: true } })],
    );
    t.page.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.s()).toMatchObject({ launching: true, launchStatus: { message: "Обновляем KAVESK_MP" } });
    expect(t.toasts()).toBeNull();
    await vi.advanceTimersByTimeAsync(END_SHOWN_MS);
    expect(t.taken()).toEqual([5]);
    t.emit("work:ended", ended(8, "launch", { reply: { ok: true } }));
    await vi.advanceTimersByTimeAsync(0);
    expect(t.toasts()).toMatchObject({ kind: "ok", text: "Игровое меню готово" });
  });
});

/** A window whose frames are drawn when the test says so. */
function scriptedFrames() {
  let next: (() => void)[] = [];
  const frames: Frames = { afterNextFrame: (then) => void next.push(then) };
  return {
    frames,
    draw: () => next.splice(0).forEach((then) => then()),
  };
}

describe("an end on a page in a window", () => {
  const install = { id: 3, work: "clientInstall", args: {}, events: {} };
  const installEnd = ended(3, "clientInstall", { reply: { ok: true, replaced: 9 } });
  const cases: {
    name: string;
    running: unknown[];
    kept: unknown[];
    /** How the end reaches the page: kept since a dead page, or heard before or after it painted. */
    endHeard: "kept" | "underCover" | "onScreen";
  }[] = [
    { name: "kept since a page that died", running: [], kept: [installEnd], endHeard: "kept" },
    { name: "heard while the page is under the window's cover", running: [install], kept: [], endHeard: "underCover" },
    { name: "heard once the page is on the screen", running: [install], kept: [], endHeard: "onScreen" },
  ];
  afterEach(() => vi.useRealTimers());

  it.each(cases)("is taken once it has been on the screen a while, counted from its first frame: $name", async (c) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const screen = scriptedFrames();
    const painted = vi.fn();
    const t = reloaded(c.running, {}, c.kept, { frames: screen.frames, painted });
    t.page.start();
    await vi.advanceTimersByTimeAsync(0);
    if (c.endHeard === "underCover") t.emit("work:ended", installEnd);
    await vi.advanceTimersByTimeAsync(0);
    const installed = { kind: "ok", text: "KAVESK_MP успешно установлен" };
    if (c.endHeard !== "onScreen") expect(t.toasts()).toMatchObject(installed);
    screen.draw();
    await vi.advanceTimersByTimeAsync(5 * END_SHOWN_MS);
    expect(t.taken()).toEqual([]);

    t.page.painted();
    expect(painted).toHaveBeenCalledOnce();
    if (c.endHeard === "onScreen") {
      t.emit("work:ended", installEnd);
      await vi.advanceTimersByTimeAsync(0);
      expect(t.toasts()).toMatchObject(installed);
    }
    await vi.advanceTimersByTimeAsync(END_SHOWN_MS);
    expect(t.taken()).toEqual([]);

    screen.draw();
    await vi.advanceTimersByTimeAsync(END_SHOWN_MS - 1);
    expect(t.taken()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.taken()).toEqual([3]);
  });
});

describe("the game download a page that is gone started", () => {
  // `ended`: its end, when it came while no page was up (held, or kept from the launcher before).
  function taken(events: Record<string, unknown> = {}, ended?: Record<string, unknown>) {
    const work = createWorkTakeover();
    const run = { id: 2, work: "gameDownload", args: { dir: "E:\\RDR2" }, events };
    const [download] = ended ? work.take([], [{ ...run, ...ended }]) : work.take([run]);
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

  it("shows an end that came while no page was up as it shows one on a live page", async () => {
    const live = taken();
    live.copies.open();
    await flush();
    live.work.ended({ id: 2, work: "gameDownload", reply: { ok: true, gamePath: "E:\\RDR2" } });
    await flush();
    const later = taken({}, { reply: { ok: true, gamePath: "E:\\RDR2" } });
    later.copies.open();
    await flush();
    expect(later.s()).toMatchObject({ selected: "E:\\RDR2", justDownloaded: true });
    expect(later.s()).toEqual(live.s());
  });
});
