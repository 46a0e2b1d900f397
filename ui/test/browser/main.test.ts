import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { screenshot, signedInState, type Script } from "./harness";
import { usePageHarness } from "./setup";

const harness = usePageHarness();

const base: Script = {
  app_get_state: { reply: signedInState },
  open_url: { reply: null },
  window_minimize: { reply: null },
  window_close: { reply: null },
  auth_logout: { reply: { ok: true } },
  auth_invite_code: { reply: null },
  launch_connect: { hold: true },
  launch_cancel: { reply: { ok: true } },
};

const playButton = (page: Page) => page.locator(".launch-button");
const bar = (page: Page) => page.getByRole("progressbar", { name: "Ход запуска игры" });

async function startLaunch(page: Page) {
  await page.getByRole("button", { name: "Играть" }).click();
  await page.getByRole("button", { name: "Отмена" }).waitFor();
}

describe("main screen", () => {
  it("shows the servers, the dock and the account chip when signed in", async () => {
    const { page, native } = await harness.open(base);
    await page.getByRole("radio", { name: "Dustmoor" }).waitFor();
    expect(await page.getByRole("radio", { name: "Dustmoor" }).getAttribute("aria-checked")).toBe("true");
    expect(await page.locator(".account-name").textContent()).toBe("Rider_Hale");
    expect(await page.locator(".avatar").textContent()).toBe("R");
    expect(await page.locator(".launch-progress").count()).toBe(0);
    await screenshot(page, "main-idle");

    for (const name of ["Discord", "Сайт", "Правила"]) await page.getByRole("button", { name }).click();
    expect((await native.calls("open_url")).map((c) => c.args.url)).toEqual([
      "https://discord.example/invite/kavesk",
      "https://kavesk.example",
      "https://kavesk.example/rules",
    ]);
  });

  it("follows a launch through its status events, determinate and indeterminate, to a cancel", async () => {
    const { page, native } = await harness.open(base);
    await startLaunch(page);
    expect(await native.calls("launch_connect")).toEqual([
      { cmd: "launch_connect", args: { serverIp: "game.kavesk.example:30120" } },
    ]);
    expect(await page.locator(".launch-status").textContent()).toBe("Запуск…");
    expect(await page.getByRole("radio", { name: "Dustmoor" }).isDisabled()).toBe(true);

    await native.emit("launch:status", { message: "Обновляем KAVESK_MP", percent: 40 });
    await page.getByText("Обновляем KAVESK_MP").waitFor();
    expect(await bar(page).getAttribute("aria-valuenow")).toBe("40");
    await screenshot(page, "main-launching-40");

    await native.emit("launch:status", { message: "Запускаем игру", percent: 0 });
    await page.getByText("Запускаем игру").waitFor();
    expect(await bar(page).getAttribute("aria-valuenow")).toBe("0");
    await expect.poll(() => page.locator(".launch-bar-fill").evaluate((e) => e.getBoundingClientRect().width)).toBe(0);

    await native.emit("launch:status", { message: "Ждём окно игры", percent: null });
    await page.getByText("Ждём окно игры").waitFor();
    expect(await bar(page).getAttribute("aria-valuenow")).toBeNull();
    expect(await page.locator(".launch-bar-sweep").count()).toBe(1);
    await screenshot(page, "main-launching-indeterminate");

    await native.emit("launch:status", { message: "Клиент: этап 7", percent: 255 });
    await page.getByText("Клиент: этап 7").waitFor();
    expect(await bar(page).getAttribute("aria-valuenow")).toBe("100");

    await native.answer("launch_cancel", { hold: true });
    await playButton(page).click();
    await page.getByText("Отменяем запуск…").waitFor();
    expect(await playButton(page).isDisabled()).toBe(true);
    expect(await page.locator(".launch-bar-sweep").count()).toBe(1);
    await screenshot(page, "main-cancelling");
    await native.settle("launch_cancel", { reply: { ok: true } });
    await native.settle("launch_connect", { reply: { ok: false, cancelled: true } });
    await page.getByRole("button", { name: "Играть" }).waitFor();
    expect(await page.locator(".notice").textContent()).toBe("Запуск отменён");
    expect(await page.locator(".launch-progress").count()).toBe(0);
  });

  it("goes back to the launching display when the cancel finds nothing running", async () => {
    const { page, native } = await harness.open({ ...base, launch_cancel: { reply: { ok: false } } });
    await startLaunch(page);
    await native.emit("launch:status", { message: "Проверяем файлы", percent: 12 });
    await playButton(page).click();
    await expect.poll(() => native.calls("launch_cancel")).toHaveLength(1);
    await page.getByText("Проверяем файлы").waitFor();
    expect(await playButton(page).isEnabled()).toBe(true);
    expect(await bar(page).getAttribute("aria-valuenow")).toBe("12");
  });

  it.each([
    ["ok", { reply: { ok: true } }, "Игровое меню готово", "notice-ok"],
    [
      "err",
      { reply: { ok: false, error: "Не найден Visual C++ Redistributable. Установка прервана: код 1223." } },
      "Не найден Visual C++ Redistributable. Установка прервана: код 1223.",
      "notice-err",
    ],
  ])("shows the %s notice when the launch ends", async (kind, answer, text, shot) => {
    const { page, native } = await harness.open(base);
    await startLaunch(page);
    await native.settle("launch_connect", answer as { reply: unknown });
    await page.locator(`.notice-${kind}`).waitFor();
    expect(await page.locator(".notice").textContent()).toBe(text);
    expect(await page.getByRole("button", { name: "Играть" }).isEnabled()).toBe(true);
    await screenshot(page, shot);
  });

  it("returns to the account screen when the session has expired, and refreshes the state", async () => {
    const { page, native } = await harness.open(base);
    await startLaunch(page);
    await native.answer("app_get_state", { reply: { ...signedInState, authUser: null } });
    await native.settle("launch_connect", {
      reply: { ok: false, reauthenticate: true, error: "Сессия истекла. Войдите снова." },
    });
    await page.getByRole("button", { name: "Войти" }).waitFor();
    expect(await page.locator(".notice-err").textContent()).toBe("Сессия истекла. Войдите снова.");
    await expect.poll(async () => (await native.calls("app_get_state")).length).toBe(2);
  });

  it.each([
    ["the client is missing", { client: { ...signedInState.client, found: false } }],
    ["the game is not found", { gameFound: false }],
    ["the client state is unknown", { client: null }],
  ])("does nothing when %s", async (_, change) => {
    const { page, native } = await harness.open({ ...base, app_get_state: { reply: { ...signedInState, ...change } } });
    // The sheet that asks for what is missing covers the dock, so the press goes to the button directly.
    await page.getByRole("button", { name: "Играть" }).dispatchEvent("click");
    await page.waitForTimeout(100);
    expect(await native.calls("launch_connect")).toEqual([]);
    expect(await page.locator(".notice").count()).toBe(0);
    expect(await page.locator(".launch-progress").count()).toBe(0);
  });

  it("shows the fallback notice when the connect call itself fails", async () => {
    const { page } = await harness.open({ ...base, launch_connect: { fail: "invalid args `serverIp`" } });
    await page.getByRole("button", { name: "Играть" }).click();
    await page.locator(".notice-err").waitFor();
    expect(await page.locator(".notice").textContent()).toBe("Не удалось запустить KAVESK_MP");
  });
});

describe("header", () => {
  it("signs out from the account menu and closes the menu on Escape and outside presses", async () => {
    const { page, native } = await harness.open(base);
    const chip = page.locator(".account-chip");
    await chip.click();
    await page.getByRole("menu").waitFor();
    await page.keyboard.press("Escape");
    expect(await page.getByRole("menu").count()).toBe(0);
    await chip.click();
    await page.mouse.click(700, 600);
    expect(await page.getByRole("menu").count()).toBe(0);

    await chip.click();
    await page.getByRole("menuitem", { name: "Личный кабинет" }).click();
    expect((await native.calls("open_url")).map((c) => c.args.url)).toEqual(["https://kavesk.example/account"]);
    expect(await page.getByRole("menu").count()).toBe(0);

    await native.answer("auth_logout", { fail: "no session" });
    await chip.click();
    await page.getByRole("menuitem", { name: "Выйти" }).click();
    await page.getByRole("button", { name: "Войти" }).waitFor();
    expect(await native.calls("auth_logout")).toHaveLength(1);
    expect(await page.locator(".account-chip").count()).toBe(0);
  });

  it("fires the window buttons", async () => {
    const { page, native } = await harness.open(base);
    await page.getByRole("button", { name: "Свернуть" }).click();
    await page.getByRole("button", { name: "Закрыть" }).click();
    await expect
      .poll(async () => (await native.calls()).map((c) => c.cmd))
      .toEqual(expect.arrayContaining(["window_minimize", "window_close"]));
  });

  it("pauses every animation while the window is in the background and resumes where it stopped", async () => {
    const { page, native } = await harness.open(base);
    await startLaunch(page);
    const sweep = page.locator(".launch-bar-sweep");
    // Headless chromium never loses focus by itself, so the test takes the focus away as the OS would.
    const setFocus = (focused: boolean) =>
      page.evaluate((f) => {
        Object.defineProperty(document, "hasFocus", { value: () => f, configurable: true });
        window.dispatchEvent(new Event(f ? "focus" : "blur"));
      }, focused);
    await setFocus(false);
    await expect.poll(() => page.locator(".app").getAttribute("data-background")).toBe("true");
    const state = () => sweep.evaluate((e) => e.getAnimations().map((a) => [a.playState, a.currentTime]));
    const paused = await state();
    expect(paused[0]?.[0]).toBe("paused");
    await page.waitForTimeout(200);
    expect(await state()).toEqual(paused);
    await setFocus(true);
    await expect.poll(() => page.locator(".app").getAttribute("data-background")).toBe("false");
    expect((await state())[0]?.[0]).toBe("running");
    await native.settle("launch_connect", { reply: { ok: true } });
  });

  it("stills the indeterminate bar when the system asks for reduced motion", async () => {
    const { page, native } = await harness.open(base);
    await page.emulateMedia({ reducedMotion: "reduce" });
    await startLaunch(page);
    const sweep = page.locator(".launch-bar-sweep");
    expect(await sweep.evaluate((e) => e.getAnimations().length)).toBe(0);
    expect(await sweep.evaluate((e) => e.getBoundingClientRect().width)).toBeGreaterThan(0);
    await native.settle("launch_connect", { reply: { ok: true } });
  });

  it("unsubscribes the account screen's captcha event when the screen goes", async () => {
    const { page, native } = await harness.open({
      ...base,
      app_get_state: { reply: { ...signedInState, authUser: null } },
      auth_login: { reply: { ok: true, username: "Rider_Hale" } },
    });
    await expect.poll(() => native.listening("auth:captcha-passed")).toBe(1);
    await page.getByLabel("Логин или почта").fill("rider");
    await page.getByLabel("Пароль").fill("secret");
    await page.getByRole("button", { name: "Войти" }).click();
    await page.getByRole("button", { name: "Играть" }).waitFor();
    expect(await native.listening("auth:captcha-passed")).toBe(0);
  });
});
