import { describe, expect, it } from "vitest";
import {
  IDLE_UPDATER,
  applyState,
  nextUpdater,
  readLaunchStatus,
  startupIdentity,
  type UpdateEvent,
  type UpdaterView,
} from "../../src/state/pageState";

const fullReply = {
  authUser: "rider",
  clearCacheOnLaunch: false,
  client: { dir: "/c", found: true, install: { dir: "/c", existing: true, free: 1024 }, lost: false },
  devMode: false,
  developerMode: true,
  gameFound: true,
  gamePath: "/games/rdr2",
  graphicsApi: "vulkan",
  mpSettings: { nui_useFixedSize: true },
  nvOverlay: true,
  version: "2.1.7",
};

describe("applyState", () => {
  it("copies a full reply", () => {
    expect(applyState(fullReply)).toEqual({
      client: fullReply.client,
      gamePath: "/games/rdr2",
      gameFound: true,
      graphicsApi: "vulkan",
      nvOverlay: true,
      clearCacheOnLaunch: false,
      devMode: false,
      mpSettings: { nui_useFixedSize: true },
      developerMode: true,
    });
  });

  it("reads missing keys as their safe defaults: the two on-by-default switches stay on", () => {
    expect(applyState({})).toEqual({
      client: null,
      gamePath: null,
      gameFound: false,
      graphicsApi: null,
      nvOverlay: false,
      clearCacheOnLaunch: true,
      devMode: true,
      mpSettings: {},
      developerMode: false,
    });
  });

  it.each([
    ["gamePath", "", { gamePath: null }],
    ["gameFound", "true", { gameFound: false }],
    ["graphicsApi", "DX12", { graphicsApi: null }],
    ["graphicsApi", "dx12", { graphicsApi: "dx12" }],
    ["nvOverlay", 1, { nvOverlay: false }],
    ["clearCacheOnLaunch", null, { clearCacheOnLaunch: true }],
    ["devMode", 0, { devMode: true }],
    ["mpSettings", null, { mpSettings: {} }],
    ["developerMode", "yes", { developerMode: false }],
  ])("%s given %j", (key, value, expected) => {
    expect(applyState({ ...fullReply, [key]: value })).toMatchObject(expected);
  });

  it("never sets the version or the user", () => {
    expect(Object.keys(applyState(fullReply))).not.toContain("version");
    expect(Object.keys(applyState(fullReply))).not.toContain("authUser");
  });
});

describe("startupIdentity", () => {
  it.each([
    [
      { version: "2.1.7", authUser: "rider" },
      { version: "2.1.7", authUser: "rider" },
    ],
    [{ authUser: "" }, { authUser: null }],
    [{ version: "", authUser: null }, { authUser: null }],
    [null, { authUser: null }],
  ])("%j gives %j", (reply, expected) => {
    expect(startupIdentity(reply)).toEqual(expected);
  });
});

describe("the updater view", () => {
  const run = (events: [UpdateEvent, unknown][]): UpdaterView =>
    events.reduce((view, [e, p]) => nextUpdater(view, e, p), IDLE_UPDATER);

  it.each<[string, [UpdateEvent, unknown][], UpdaterView]>([
    ["available", [["update:available", { version: "2.2.0" }]], { state: "downloading", version: "2.2.0", percent: 0 }],
    [
      "progress keeps the version",
      [
        ["update:available", { version: "2.2.0" }],
        ["update:progress", 37],
      ],
      { state: "downloading", version: "2.2.0", percent: 37 },
    ],
    [
      "progress before available shows no version",
      [["update:progress", 12]],
      { state: "downloading", version: "", percent: 12 },
    ],
    [
      "available after progress keeps the percent",
      [
        ["update:progress", 12],
        ["update:available", {}],
      ],
      { state: "downloading", version: "", percent: 12 },
    ],
    [
      "ready with an empty version keeps the known one",
      [
        ["update:available", { version: "2.2.0" }],
        ["update:ready", { version: "" }],
      ],
      { state: "ready", version: "2.2.0", percent: 0 },
    ],
    [
      "ready with its own version",
      [
        ["update:available", { version: "2.2.0" }],
        ["update:ready", { version: "2.2.1" }],
      ],
      { state: "ready", version: "2.2.1", percent: 0 },
    ],
    [
      "error resets everything",
      [
        ["update:available", { version: "2.2.0" }],
        ["update:progress", 80],
        ["update:error", "boom"],
      ],
      IDLE_UPDATER,
    ],
  ])("%s", (_, events, expected) => {
    expect(run(events)).toEqual(expected);
  });
});

describe("readLaunchStatus", () => {
  it.each([
    [
      { message: "Обновляем", percent: 40 },
      { message: "Обновляем", percent: 40 },
    ],
    [
      { message: "Ждём окно игры", percent: null },
      { message: "Ждём окно игры", percent: null },
    ],
    [
      { message: "Клиент", percent: 255 },
      { message: "Клиент", percent: 255 },
    ],
    [{ message: "без процента" }, { message: "без процента", percent: null }],
    [{ percent: 3 }, null],
    ["text", null],
  ])("%j", (payload, expected) => {
    expect(readLaunchStatus(payload)).toEqual(expected);
  });
});
