import { describe, expect, it } from "vitest";
import { createPage } from "../../src/state/page";
import type { PageState } from "../../src/state/pageState";
import {
  answerDevModeConfirm,
  clearServerCache,
  MP_SETTINGS,
  pressDevMode,
  setGraphicsApi,
  toggleClearCache,
  toggleDeveloperMode,
  toggleMpSetting,
  toggleNvOverlay,
  type SettingsDeps,
} from "../../src/state/settings";
import { scripted } from "./scripted";

function pageWith(replies: Parameters<typeof scripted>[0], state: Partial<PageState> = {}) {
  const native = scripted(replies);
  const invoked: { cmd: string; args: Record<string, unknown> }[] = [];
  const page = createPage({
    call: native.call,
    invoke: (cmd, args) => {
      invoked.push({ cmd, args });
      return native.call(cmd, args);
    },
    listen: () => () => undefined,
  });
  page.store.set({ authUser: "rider", ...state });
  const toast = () => {
    const t = page.store.get().toast;
    return t && [t.kind, t.text];
  };
  return { page, ...native, invoked, toast, s: () => page.store.get() };
}

type Op = (deps: SettingsDeps) => Promise<void>;

describe("the switches", () => {
  // field, its value before, the operation, the action, the value sent, the "ok" text, fallback, failed-call text
  const rows: [keyof PageState, boolean, Op, string, string, string, string][] = [
    [
      "clearCacheOnLaunch",
      true,
      toggleClearCache,
      "cache:setClearOnLaunch",
      "Чистка кэша при запуске выключена",
      "Не удалось изменить настройку",
      "Ошибка изменения настройки",
    ],
    [
      "clearCacheOnLaunch",
      false,
      toggleClearCache,
      "cache:setClearOnLaunch",
      "Чистка кэша при запуске включена",
      "Не удалось изменить настройку",
      "Ошибка изменения настройки",
    ],
    [
      "nvOverlay",
      false,
      toggleNvOverlay,
      "graphics:setNvOverlay",
      "Оверлей NVIDIA разрешён",
      "Не удалось изменить настройку оверлея",
      "Ошибка настройки оверлея NVIDIA",
    ],
    [
      "nvOverlay",
      true,
      toggleNvOverlay,
      "graphics:setNvOverlay",
      "Оверлей NVIDIA запрещён",
      "Не удалось изменить настройку оверлея",
      "Ошибка настройки оверлея NVIDIA",
    ],
    [
      "developerMode",
      false,
      toggleDeveloperMode,
      "settings:setDeveloperMode",
      "Режим для разработчиков включён",
      "Не удалось изменить настройку",
      "Ошибка изменения настройки",
    ],
    [
      "developerMode",
      true,
      toggleDeveloperMode,
      "settings:setDeveloperMode",
      "Режим для разработчиков выключен",
      "Не удалось изменить настройку",
      "Ошибка изменения настройки",
    ],
  ];

  it.each(rows)("%s from %s: sends the new value and says %#", async (field, before, op, action, okText) => {
    const t = pageWith({ [action]: { ok: true } }, { [field]: before });
    await op(t.page);
    expect(t.calls).toEqual([{ action, value: !before }]);
    expect(t.s()[field]).toBe(!before);
    expect(t.toast()).toEqual(["ok", okText]);
  });

  it.each(rows)(
    "%s from %s: a refusal or failed call leaves it as it was %#",
    async (field, before, op, action, _, fallback, failed) => {
      for (const [reply, text] of [
        [{ ok: false, error: "Закройте игру, чтобы изменить настройку" }, "Закройте игру, чтобы изменить настройку"],
        [{ ok: false }, fallback],
        [new Error("invalid args"), failed],
      ] as const) {
        const t = pageWith({ [action]: reply }, { [field]: before });
        await op(t.page);
        expect(t.s()[field]).toBe(before);
        expect(t.toast()).toEqual(["err", text]);
        expect(Object.values(t.s().busy).every((b) => b === false || b === null)).toBe(true);
      }
    },
  );

  it("ignores a second click on a switch while its call runs, not a click on another", async () => {
    const t = pageWith({ "cache:setClearOnLaunch": "hold", "graphics:setNvOverlay": { ok: true } });
    const first = toggleClearCache(t.page);
    expect(t.s().busy.clearCache).toBe(true);
    await toggleClearCache(t.page);
    await toggleNvOverlay(t.page);
    expect(t.actions()).toEqual(["cache:setClearOnLaunch", "graphics:setNvOverlay"]);
    await t.settle("cache:setClearOnLaunch", { ok: true });
    await first;
    expect(t.s()).toMatchObject({ clearCacheOnLaunch: false, nvOverlay: true });
  });
});

describe("the graphics API", () => {
  it.each([
    ["vulkan", "dx12", "Графический API: DirectX 12"],
    ["dx12", "vulkan", "Графический API: Vulkan"],
    [null, "vulkan", "Графический API: Vulkan"],
  ] as const)("from %s to %s", async (before, api, text) => {
    const t = pageWith({ "graphics:setApi": { ok: true, graphicsApi: api } }, { graphicsApi: before });
    await setGraphicsApi(t.page, api);
    expect(t.calls).toEqual([{ action: "graphics:setApi", value: api }]);
    expect(t.s().graphicsApi).toBe(api);
    expect(t.toast()).toEqual(["ok", text]);
  });

  it("sends nothing for the option already chosen", async () => {
    const t = pageWith({}, { graphicsApi: "dx12" });
    await setGraphicsApi(t.page, "dx12");
    expect(t.calls).toEqual([]);
    expect(t.toast()).toBeNull();
  });

  it.each([
    [{ ok: false }, "Не удалось изменить графический API"],
    [new Error("invalid args"), "Ошибка изменения графического API"],
  ])("keeps the old API when answered %j", async (reply, text) => {
    const t = pageWith({ "graphics:setApi": reply }, { graphicsApi: "dx12" });
    await setGraphicsApi(t.page, "vulkan");
    expect(t.s().graphicsApi).toBe("dx12");
    expect(t.toast()).toEqual(["err", text]);
  });
});

describe("skipping the Rockstar Launcher", () => {
  it("turns on at once without asking", async () => {
    const t = pageWith({ "settings:setDevMode": { ok: true, devMode: true } }, { devMode: false });
    await pressDevMode(t.page);
    expect(t.s().devModeConfirmOpen).toBe(false);
    expect(t.calls).toEqual([{ action: "settings:setDevMode", value: true }]);
    expect(t.toast()).toEqual(["ok", "Rockstar Launcher отключён"]);
  });

  it("asks before turning off; cancelling sends nothing", async () => {
    const t = pageWith({ "settings:setDevMode": { ok: true } }, { devMode: true });
    await pressDevMode(t.page);
    expect(t.s().devModeConfirmOpen).toBe(true);
    expect(t.calls).toEqual([]);
    await answerDevModeConfirm(t.page, false);
    expect(t.s()).toMatchObject({ devModeConfirmOpen: false, devMode: true });
    expect(t.calls).toEqual([]);
  });

  it("turns off once confirmed", async () => {
    const t = pageWith({ "settings:setDevMode": { ok: true } }, { devMode: true });
    await pressDevMode(t.page);
    await answerDevModeConfirm(t.page, true);
    expect(t.calls).toEqual([{ action: "settings:setDevMode", value: false }]);
    expect(t.s()).toMatchObject({ devModeConfirmOpen: false, devMode: false });
    expect(t.toast()).toEqual(["ok", "Rockstar Launcher включён"]);
  });

  it("does not ask while the updater covers the window", async () => {
    const t = pageWith({}, { devMode: true, updater: { state: "downloading", version: "", percent: 5 } });
    await pressDevMode(t.page);
    expect(t.s().devModeConfirmOpen).toBe(false);
  });
});

describe("the multiplayer settings", () => {
  it("sends the key with the opposite value and takes the map from the reply", async () => {
    const mpSettings = { nui_useInProcessGpu: true, ui_muteOnFocusLoss: true };
    const t = pageWith({ mp_set_setting: { ok: true, mpSettings } }, { mpSettings: { ui_muteOnFocusLoss: true } });
    await toggleMpSetting(t.page, "nui_useInProcessGpu");
    expect(t.invoked).toEqual([{ cmd: "mp_set_setting", args: { key: "nui_useInProcessGpu", enabled: true } }]);
    expect(t.s().mpSettings).toEqual(mpSettings);
    expect(t.toast()).toEqual(["ok", "Изменение сохранено"]);

    await toggleMpSetting(t.page, "ui_muteOnFocusLoss");
    expect(t.invoked[1]?.args).toEqual({ key: "ui_muteOnFocusLoss", enabled: false });
  });

  it("reads an ok reply without a map as all off", async () => {
    const t = pageWith({ mp_set_setting: { ok: true } }, { mpSettings: { nui_useFixedSize: true } });
    await toggleMpSetting(t.page, "nui_useFixedSize");
    expect(t.s().mpSettings).toEqual({});
  });

  it.each([
    [{ ok: false, error: "Закройте игру, чтобы изменить настройку" }, "Закройте игру, чтобы изменить настройку"],
    [{ ok: false }, "Не удалось изменить настройку"],
    [new Error("invalid args `enabled`"), "Ошибка изменения настройки"],
  ])("keeps the map when answered %j", async (reply, text) => {
    const t = pageWith({ mp_set_setting: reply }, { mpSettings: { nui_useFixedSize: true } });
    await toggleMpSetting(t.page, "nui_useFixedSize");
    expect(t.s().mpSettings).toEqual({ nui_useFixedSize: true });
    expect(t.s().busy.mpKey).toBeNull();
    expect(t.toast()).toEqual(["err", text]);
  });

  it("holds all five while one changes", async () => {
    const t = pageWith({ mp_set_setting: "hold" });
    const first = toggleMpSetting(t.page, MP_SETTINGS[0].key);
    expect(t.s().busy.mpKey).toBe("nui_useInProcessGpu");
    for (const m of MP_SETTINGS) await toggleMpSetting(t.page, m.key);
    expect(t.invoked).toHaveLength(1);
    await t.settle("mp_set_setting", { ok: true, mpSettings: { nui_useInProcessGpu: true } });
    await first;
    expect(t.s().busy.mpKey).toBeNull();
  });
});

describe("clearing the server cache", () => {
  it.each([
    [{ ok: true, removed: [] }, ["ok", "Кэш уже пуст"]],
    [{ ok: true, removed: ["cache", "server-cache-priv"] }, ["ok", "Кэш очищен: cache, server-cache-priv"]],
    [{ ok: true }, ["err", "Ошибка очистки кэша"]],
    [{ ok: false, error: "Клиент KAVESK_MP не найден" }, ["err", "Клиент KAVESK_MP не найден"]],
    [{ ok: false }, ["err", "Не удалось очистить кэш"]],
    [new Error("blocking task"), ["err", "Ошибка очистки кэша"]],
  ])("answered %j says %j", async (reply, toast) => {
    const t = pageWith({ "redm:clearServerCache": reply });
    await clearServerCache(t.page);
    expect(t.toast()).toEqual(toast);
    expect(t.s().busy.serverCache).toBe(false);
  });
});
