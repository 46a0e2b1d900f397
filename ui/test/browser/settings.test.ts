import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { screenshot, signedInState, type Script } from "./harness";
import { usePageHarness } from "./setup";

const harness = usePageHarness();

const base: Script = {
  app_get_state: {
    reply: { ...signedInState, mpSettings: { nui_useInProcessGpu: true, voice_enableNoiseSuppression: false } },
  },
  cache_set_clear_on_launch: { reply: { clearCacheOnLaunch: false, ok: true } },
  settings_set_dev_mode: { reply: { devMode: false, ok: true } },
  graphics_set_api: { reply: { graphicsApi: "vulkan", ok: true } },
  redm_clear_server_cache: { reply: { ok: true, removed: ["cache", "server-cache-priv"] } },
};

const settings = (page: Page) => page.getByRole("dialog", { name: "Настройки" });
const switchRow = (page: Page, name: string) => settings(page).getByRole("switch", { name });

async function openSettings(script: Script = base) {
  const opened = await harness.open(script);
  await opened.page.getByRole("button", { name: "Настройки" }).click();
  await settings(opened.page).waitFor();
  return opened;
}

async function showSection(page: Page, caption: string) {
  await settings(page)
    .getByRole("heading", { name: caption })
    .evaluate((h) => h.scrollIntoView({ block: "start" }));
}

describe("settings sheet", () => {
  it("lists every section from the page state", async () => {
    const { page } = await openSettings();
    expect(await settings(page).locator(".section-caption").allTextContents()).toEqual([
      "Игра",
      "KAVESK_MP",
      "Графика",
      "Настройки мультиплеера",
      "Разработка",
    ]);
    expect(await settings(page).getByText("/games/rdr2").count()).toBe(1);
    expect(await switchRow(page, "Чистить кэш при запуске").getAttribute("aria-checked")).toBe("true");
    expect(await switchRow(page, "GPU интерфейса в процессе игры").getAttribute("aria-checked")).toBe("true");
    expect(await switchRow(page, "Подавление шума голосового чата").getAttribute("aria-checked")).toBe("false");
    expect(await settings(page).locator(".pip-label").textContent()).toBe("DirectX 12");
    await screenshot(page, "settings-game");
    await showSection(page, "Графика");
    await screenshot(page, "settings-graphics");
    await showSection(page, "Настройки мультиплеера");
    await screenshot(page, "settings-multiplayer");
    await showSection(page, "Разработка");
    await screenshot(page, "settings-development");
  });

  it("switches, chooses the graphics API and clears the server cache with their notices", async () => {
    const { page, native } = await openSettings();
    await switchRow(page, "Чистить кэш при запуске").click();
    await page.getByText("Чистка кэша при запуске выключена").waitFor();
    expect(await switchRow(page, "Чистить кэш при запуске").getAttribute("aria-checked")).toBe("false");

    await settings(page).getByRole("button", { name: "DirectX 12" }).click();
    await settings(page).getByRole("button", { name: "Vulkan" }).click();
    await page.getByText("Графический API: Vulkan").waitFor();
    expect(await native.calls("graphics_set_api")).toEqual([{ cmd: "graphics_set_api", args: { api: "vulkan" } }]);

    await settings(page).getByRole("button", { name: "Очистить" }).click();
    await page.getByText("Кэш очищен: cache, server-cache-priv").waitFor();
  });

  it("shows a refused multiplayer switch as an error and leaves it as it was", async () => {
    const { page, native } = await openSettings({
      ...base,
      mp_set_setting: { reply: { error: "Закройте игру, чтобы изменить настройку", ok: false } },
    });
    await showSection(page, "Настройки мультиплеера");
    await switchRow(page, "Ограничитель аудиокадров").click();
    await page.locator(".notice-err").getByText("Закройте игру, чтобы изменить настройку").waitFor();
    expect(await native.calls("mp_set_setting")).toEqual([
      { cmd: "mp_set_setting", args: { enabled: true, key: "game_useAudioFrameLimiter" } },
    ]);
    expect(await switchRow(page, "Ограничитель аудиокадров").getAttribute("aria-checked")).toBe("false");
    await screenshot(page, "settings-refused");
  });

  it("asks before letting the Rockstar Launcher back in; Escape answers no, then closes the sheet", async () => {
    const { page, native } = await openSettings();
    await switchRow(page, "Отключить Rockstar Launcher").click();
    const confirm = page.getByRole("alertdialog", { name: "Подтверждение" });
    await confirm.getByText("Отключать это не рекомендуется. Вы уверены?").waitFor();
    await screenshot(page, "settings-confirm");

    await page.keyboard.press("Escape");
    await confirm.waitFor({ state: "detached" });
    expect(await settings(page).count()).toBe(1);
    expect(await native.calls("settings_set_dev_mode")).toEqual([]);

    await switchRow(page, "Отключить Rockstar Launcher").click();
    await confirm.getByRole("button", { name: "Да, выключить" }).click();
    await page.getByText("Rockstar Launcher включён").waitFor();
    expect(await native.calls("settings_set_dev_mode")).toEqual([
      { cmd: "settings_set_dev_mode", args: { enabled: false } },
    ]);
    expect(await switchRow(page, "Отключить Rockstar Launcher").getAttribute("aria-checked")).toBe("false");

    await page.keyboard.press("Escape");
    await settings(page).waitFor({ state: "detached" });
  });
});

describe("updater overlay", () => {
  it("covers the page while the update downloads, then announces the restart, and goes on an error", async () => {
    const { page, native } = await harness.open(base);
    await page.getByRole("button", { name: "Играть" }).waitFor();
    await native.emit("update:progress", 12);
    const overlay = page.getByRole("dialog", { name: "Доступно обновление" });
    await overlay.getByText("Загружается новая версия. Дождитесь окончания").waitFor();
    await native.emit("update:available", { version: "2.2.0" });
    await native.emit("update:progress", 58);
    await overlay.getByText("Загружается новая версия v2.2.0.").waitFor();
    await overlay.getByText("58%").waitFor();
    expect(await overlay.getByRole("button").count()).toBe(0);
    await screenshot(page, "updater-downloading");

    await native.emit("update:ready", { version: "" });
    const ready = page.getByRole("dialog", { name: "Обновление установлено" });
    await ready.getByText("Перезапуск…").waitFor();
    await ready.getByText("100%").waitFor();
    await screenshot(page, "updater-ready");

    await native.emit("update:error", "Не заданы адреса обновлений");
    await ready.waitFor({ state: "detached" });
  });

  it("lies above the signed-out account screen too", async () => {
    const { page, native } = await harness.open({
      ...base,
      app_get_state: { reply: { ...signedInState, authUser: null } },
    });
    await page.getByRole("button", { name: "Войти" }).waitFor();
    await native.emit("update:available", { version: "2.2.0" });
    await page.getByRole("dialog", { name: "Доступно обновление" }).waitFor();
  });
});
