import { describe, expect, it } from "vitest";
import { updateText } from "../../src/screens/UpdateOverlay";
import { createPage } from "../../src/state/page";
import { initialPageState, type ClientState, type PageState } from "../../src/state/pageState";
import { escapeCloses, visibleSheets, type VisibleSheets } from "../../src/state/sheets";
import { flush } from "./fakeBridge";

const found: ClientState = { found: true, lost: false, dir: "/c", install: { dir: "/c", existing: true, free: null } };
const missing: ClientState = { ...found, found: false };
const ready: Partial<PageState> = { authUser: "rider", client: found, gameFound: true };

const shown = (change: Partial<PageState>) => {
  const on = visibleSheets({ ...initialPageState(), ...ready, ...change });
  return (Object.keys(on) as (keyof VisibleSheets)[]).filter((k) => on[k]).sort();
};

describe("which sheets are up", () => {
  it.each<[string, Partial<PageState>, (keyof VisibleSheets)[]]>([
    ["nothing missing", {}, []],
    ["no client", { client: missing }, ["clientInstall"]],
    ["no client and no game: the client comes first", { client: missing, gameFound: false }, ["clientInstall"]],
    [
      "the client installing without a game",
      { client: missing, installing: true, gameFound: false },
      ["gameCopies", "gameCopiesForced"],
    ],
    ["the client installing", { client: missing, installing: true }, ["clientDownload"]],
    ["no game", { gameFound: false }, ["gameCopies", "gameCopiesForced"]],
    ["an unknown client forces nothing", { client: null, gameFound: false }, []],
    ["signed out forces nothing", { authUser: null, client: missing, gameFound: false, settingsOpen: true }, []],
    ["the copies asked for from the settings", { settingsOpen: true, copiesOpen: true }, ["gameCopies"]],
    ["the settings", { settingsOpen: true }, ["settings"]],
    ["the settings asking", { settingsOpen: true, devModeConfirmOpen: true }, ["devModeConfirm", "settings"]],
    [
      "the settings asking under the updater",
      { settingsOpen: true, devModeConfirmOpen: true, updater: { state: "downloading", version: "", percent: 0 } },
      ["settings", "updater"],
    ],
    ["a move target", { moveTarget: { dir: "/d", existing: false, free: null } }, ["moveClient"]],
    ["a verification", { verifying: true }, ["verifyFiles"]],
    [
      "the updater while signed out",
      { authUser: null, updater: { state: "ready", version: "", percent: 0 } },
      ["updater"],
    ],
  ])("%s", (_, change, sheets) => {
    expect(shown(change)).toEqual([...sheets].sort());
  });
});

describe("what Escape closes", () => {
  const moving = { moveTarget: { dir: "/d", existing: false, free: null }, movePercent: 40 };
  it.each<[string, Partial<PageState>, ReturnType<typeof escapeCloses>]>([
    ["nothing up", {}, null],
    ["the settings alone", { settingsOpen: true }, "settings"],
    ["the settings' question first", { settingsOpen: true, devModeConfirmOpen: true }, "devModeConfirm"],
    ["not the settings under a file verification", { settingsOpen: true, verifying: true }, null],
    ["not the settings under a client move", { settingsOpen: true, ...moving }, null],
    ["not the settings under the client download", { settingsOpen: true, client: missing, installing: true }, null],
    [
      "not the settings under the updater",
      { settingsOpen: true, updater: { state: "downloading", version: "", percent: 0 } },
      null,
    ],
    ["not the settings hidden by the copies sheet", { settingsOpen: true, copiesOpen: true }, null],
  ])("%s", (_, change, closes) => {
    expect(escapeCloses({ ...initialPageState(), ...ready, ...change })).toBe(closes);
  });
});

describe("the updater overlay text", () => {
  it.each([
    [
      { state: "downloading", version: "2.2.0", percent: 40 },
      "Загружается новая версия v2.2.0. Дождитесь окончания — лаунчер обновится и перезапустится сам.",
    ],
    [
      { state: "downloading", version: "", percent: 12 },
      "Загружается новая версия. Дождитесь окончания — лаунчер обновится и перезапустится сам.",
    ],
    [{ state: "ready", version: "2.2.0", percent: 40 }, "Лаунчер перезапустится автоматически через несколько секунд…"],
  ] as const)("%j", (view, text) => {
    expect(updateText(view)).toBe(text);
  });
});

describe("the page around the sheets", () => {
  function started() {
    const handlers = new Map<string, (p: unknown) => void>();
    const page = createPage({
      call: async () => ({ authUser: "rider", client: found, gameFound: false }),
      listen: (event, handler) => {
        handlers.set(event, handler);
        return () => handlers.delete(event);
      },
    });
    page.start();
    return { page, emit: (e: string, p: unknown) => handlers.get(e)!(p) };
  }

  it("drops the settings question when an update takes over, so it can be asked again after an error", async () => {
    const { page, emit } = started();
    await flush();
    page.store.set({ settingsOpen: true, devModeConfirmOpen: true });
    emit("update:progress", 12);
    expect(page.store.get()).toMatchObject({
      devModeConfirmOpen: false,
      updater: { state: "downloading", percent: 12 },
    });
    emit("update:error", "Не заданы адреса обновлений");
    expect(page.store.get().updater.state).toBe("idle");
    page.store.set({ devModeConfirmOpen: true });
    expect(visibleSheets(page.store.get()).devModeConfirm).toBe(true);
  });

  it("takes a chosen game copy and closes the copies sheet", async () => {
    const { page } = started();
    await flush();
    page.store.set({ copiesOpen: true });
    page.gameChosen("D:\\RDR2");
    expect(page.store.get()).toMatchObject({ gamePath: "D:\\RDR2", gameFound: true, copiesOpen: false });
    expect(page.store.get().toast).toMatchObject({ kind: "ok", text: "Расположение игры сохранено" });
    expect(visibleSheets(page.store.get()).gameCopies).toBe(false);
  });

  it("closes the settings question with the rest on sign-out", async () => {
    const { page } = started();
    await flush();
    page.store.set({ settingsOpen: true, devModeConfirmOpen: true, copiesOpen: true });
    await page.logout();
    expect(page.store.get()).toMatchObject({ settingsOpen: false, devModeConfirmOpen: false, copiesOpen: false });
  });
});
