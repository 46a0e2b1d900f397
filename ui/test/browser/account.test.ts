import { describe, expect, it } from "vitest";
import { screenshot, signedOutState, type Script } from "./harness";
import { usePageHarness } from "./setup";

const harness = usePageHarness();

const base: Script = {
  app_get_state: { reply: signedOutState },
  auth_invite_code: { reply: null },
  open_url: { reply: null },
  auth_captcha_cancel: { reply: null },
};

const validForm = async (page: import("playwright-core").Page) => {
  await page.getByLabel("Логин", { exact: true }).fill("  Rider_Hale ");
  await page.getByLabel("Почта").fill("rider@example.org ");
  await page.getByLabel("Пароль", { exact: true }).fill("horses-and-dust");
  await page.getByLabel("Ещё раз").fill("horses-and-dust");
};

describe("account screen", () => {
  it("opens on sign-in with the fonts, artwork and version of the page, under the content policy", async () => {
    const { page } = await harness.open(base);
    await expect(page.getByRole("button", { name: "Войти" }).isVisible()).resolves.toBe(true);
    expect(await page.locator(".version").textContent()).toBe("v2.1.7");
    expect(await page.locator(".auth-note").textContent()).toBe(
      "Один аккаунт для сайта kavesk.example и игрового сервера",
    );
    expect(await page.locator("[data-drag-region]").count()).toBe(1);
    expect(await page.locator("[data-drag-region] [data-no-drag] button").count()).toBe(2);
    // Each face must load from the page's own files under the policy, Cyrillic and Latin alike.
    const loaded = await page.evaluate(() =>
      Promise.all(
        ["Kelly Slab", "Oswald", "PT Serif"].map(
          async (f) => (await document.fonts.load(`16px "${f}"`, "Вход KAVESK")).length,
        ),
      ),
    );
    expect(loaded).toEqual([2, 2, 2]);
    await screenshot(page, "account-login");
    const served = harness.served();
    for (const face of ["kellyslab-cyrillic", "oswald-cyrillic", "ptserif-cyrillic"]) {
      expect(served.some((p) => p.startsWith(`/assets/${face}-`))).toBe(true);
    }
    expect(served.some((p) => p.startsWith("/assets/logo-"))).toBe(true);
  });

  it.each([
    ["the reply's text", { reply: { ok: false, error: "Неверный логин или пароль" } }, "Неверный логин или пароль"],
    ["the fallback for a reply without text", { reply: { ok: false } }, "Не удалось войти"],
    ["the fallback for a failed call", { fail: "boom" }, "Сервис авторизации недоступен. Попробуйте ещё раз."],
  ])("shows %s when sign-in fails", async (_, answer, text) => {
    const { page, native } = await harness.open({ ...base, auth_login: answer });
    await page.getByLabel("Логин или почта").fill(" rider ");
    await page.getByLabel("Пароль").fill("secret");
    await page.getByRole("button", { name: "Войти" }).click();
    await expect(page.getByRole("alert").textContent()).resolves.toBe(text);
    expect(await native.calls("auth_login")).toEqual([
      { cmd: "auth_login", args: { input: { login: " rider ", password: "secret" } } },
    ]);
  });

  it("signs in, ignores a second press while the call runs and shows the main screen", async () => {
    const { page, native } = await harness.open({ ...base, auth_login: { hold: true } });
    await page.getByLabel("Логин или почта").fill("rider");
    await page.getByLabel("Пароль").fill("secret");
    await page.getByLabel("Пароль").press("Enter");
    await page.getByRole("button", { name: "Вход…" }).waitFor();
    await page.getByLabel("Пароль").press("Enter");
    await native.settle("auth_login", { reply: { ok: true, username: "Rider_Hale" } });
    await page.getByRole("button", { name: "Играть" }).waitFor();
    expect(await page.getByRole("status").first().textContent()).toBe("Вход выполнен: Rider_Hale");
    expect(await native.calls("auth_login")).toHaveLength(1);
  });

  it("shows field messages only after a failed submit and drops them on a mode change", async () => {
    const { page, native } = await harness.open(base);
    await page.getByRole("tab", { name: "Регистрация" }).click();
    await page.getByLabel("Логин", { exact: true }).fill("ab");
    expect(await page.locator(".field-message").count()).toBe(0);
    await page.getByLabel("Почта").fill("rider@example");
    await page.getByLabel("Пароль", { exact: true }).fill("1234567");
    await page.getByLabel("Ещё раз").fill("1234576");
    await page.getByRole("button", { name: "Есть промокод?" }).click();
    await expect(page.evaluate(() => document.activeElement?.getAttribute("autocomplete"))).resolves.toBe("off");
    await page.getByLabel("Промокод друга или стримера").fill("x");
    await page.getByRole("button", { name: "Создать аккаунт" }).click();
    expect(await page.locator(".field-message").allTextContents()).toEqual([
      "3–32 символа: латиница, цифры, «-» и «_»",
      "Укажите почту — на неё придёт подтверждение",
      "Не короче 8 символов",
      "Пароли не совпадают",
      "3–32 символа: латиница, цифры, «-» и «_»",
    ]);
    await screenshot(page, "account-register-errors");
    await page.getByLabel("Логин", { exact: true }).fill("rider");
    expect(await page.locator(".field-message").count()).toBe(4);
    expect(await native.calls("auth_register")).toEqual([]);
    await page.getByRole("tab", { name: "Вход" }).click();
    await page.getByRole("tab", { name: "Регистрация" }).click();
    expect(await page.locator(".field-message").count()).toBe(0);
    expect(await page.getByLabel("Логин", { exact: true }).inputValue()).toBe("rider");
  });

  it("creates an account through the captcha step measured in whole pixels, then asks to confirm the mail", async () => {
    const { page, native } = await harness.open({
      ...base,
      auth_register: { hold: true },
      auth_resend_verification: { reply: { ok: true } },
    });
    await page.getByRole("tab", { name: "Регистрация" }).click();
    await validForm(page);
    await page.getByRole("button", { name: "Есть промокод?" }).click();
    await page.getByLabel("Промокод друга или стримера").fill(" friend-7 ");
    await page.getByRole("button", { name: "Создать аккаунт" }).click();
    await page.getByText("Загружаем проверку…").waitFor();
    const box = await page.getByTestId("captcha-box").boundingBox();
    const [call] = await native.calls("auth_register");
    expect(call?.args).toEqual({
      input: { login: "Rider_Hale", email: "rider@example.org", password: "horses-and-dust", promo: "FRIEND-7" },
      captchaRect: {
        x: Math.round(box!.x),
        y: Math.round(box!.y),
        width: Math.round(box!.width),
        height: Math.round(box!.height),
      },
    });
    await native.emit("auth:captcha-passed");
    await page.getByTestId("captcha-box").getByText("Создаём аккаунт…").waitFor();
    expect(await page.getByRole("button", { name: "Назад" }).isDisabled()).toBe(true);
    await screenshot(page, "account-captcha");

    await native.settle("auth_register", {
      reply: { ok: true, promo: { ok: true, text: "Промокод FRIEND-7 применён" } },
    });
    await page.getByRole("heading", { name: "Подтвердите почту" }).waitFor();
    expect(await page.locator(".verify-text").textContent()).toBe(
      "Аккаунт Rider_Hale создан. Мы отправили письмо на rider@example.org — откройте его, нажмите ссылку подтверждения и возвращайтесь сюда.",
    );
    await page.getByRole("button", { name: "Письмо не пришло? Отправить ещё раз" }).click();
    await page.getByText("Письмо отправлено ещё раз.").waitFor();
    expect(await page.locator(".notice-line").allTextContents()).toEqual([
      "Промокод FRIEND-7 применён",
      "Письмо отправлено ещё раз.",
    ]);
    await screenshot(page, "account-verify");
    expect(await native.calls("auth_register")).toHaveLength(1);
  });

  it("puts the caret in the form's first field each time the form opens", async () => {
    const { page } = await harness.open(base);
    const focused = () =>
      page.evaluate(() => {
        const id = document.activeElement?.id;
        return id ? (document.querySelector(`label[for="${id}"]`)?.textContent ?? null) : null;
      });
    await expect.poll(focused).toBe("Логин или почта");
    for (let round = 0; round < 2; round++) {
      await page.getByRole("tab", { name: "Регистрация" }).click();
      await expect.poll(focused).toBe("Логин");
      await page.getByRole("tab", { name: "Вход" }).click();
      await expect.poll(focused).toBe("Логин или почта");
    }
    await page.getByRole("tab", { name: "Регистрация" }).click();
    await expect.poll(focused).toBe("Логин");
    await page.keyboard.type("rider");
    expect(await page.getByLabel("Логин", { exact: true }).inputValue()).toBe("rider");
  });

  // Logins of several lengths move the address to different places of the line.
  it.each([
    ["Rider_Hale", "new@kavesk.test"],
    ["kavesk_rider_01", "someone.else@mail.example"],
    ["a_much_longer_login_name", "someone.else@mail.example"],
    ["abc", "new@kavesk.test"],
    ["new_player", "rider@example.org"],
  ])("keeps the address whole on the verification step (%s, %s)", async (login, email) => {
    const { page } = await harness.open({ ...base, auth_register: { reply: { ok: true } } });
    await page.getByRole("tab", { name: "Регистрация" }).click();
    await page.getByLabel("Логин", { exact: true }).fill(login);
    await page.getByLabel("Почта").fill(email);
    await page.getByLabel("Пароль", { exact: true }).fill("horses-and-dust");
    await page.getByLabel("Ещё раз").fill("horses-and-dust");
    await page.getByRole("button", { name: "Создать аккаунт" }).click();
    await page.getByRole("heading", { name: "Подтвердите почту" }).waitFor();
    await page.evaluate(() => document.fonts.ready);
    const lines = await page.locator(".verify-text b").evaluateAll((bold) =>
      bold.map((b) => {
        const range = document.createRange();
        range.selectNodeContents(b);
        return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
      }),
    );
    expect(lines).toEqual([1, 1]);
  });

  it("still breaks an address longer than the line, inside the card", async () => {
    const email = `${"very.long.mailbox.name".repeat(3)}@example.org`;
    const { page } = await harness.open({ ...base, auth_register: { reply: { ok: true } } });
    await page.getByRole("tab", { name: "Регистрация" }).click();
    await page.getByLabel("Логин", { exact: true }).fill("rider");
    await page.getByLabel("Почта").fill(email);
    await page.getByLabel("Пароль", { exact: true }).fill("horses-and-dust");
    await page.getByLabel("Ещё раз").fill("horses-and-dust");
    await page.getByRole("button", { name: "Создать аккаунт" }).click();
    await page.getByRole("heading", { name: "Подтвердите почту" }).waitFor();
    const fits = await page.locator(".verify-text").evaluate((p) => p.scrollWidth <= p.clientWidth);
    expect(fits).toBe(true);
  });

  it("returns from the captcha step to the form as it was, without an error", async () => {
    const { page, native } = await harness.open({ ...base, auth_register: { hold: true } });
    await page.getByRole("tab", { name: "Регистрация" }).click();
    await validForm(page);
    await page.getByRole("button", { name: "Создать аккаунт" }).click();
    await page.getByRole("button", { name: "Назад" }).click();
    expect(await native.calls("auth_captcha_cancel")).toHaveLength(1);
    await native.settle("auth_register", { reply: { ok: false, cancelled: true } });
    await page.getByRole("button", { name: "Создать аккаунт" }).waitFor();
    expect(await page.getByRole("alert").count()).toBe(0);
    expect(await page.getByLabel("Логин", { exact: true }).inputValue()).toBe("  Rider_Hale ");
    expect((await native.calls("auth_register"))[0]?.args.input).toMatchObject({ promo: null });
  });

  it.each([
    ["a failed reply", { reply: { ok: false, error: "Логин занят" } }, "Логин занят"],
    ["a failed reply without text", { reply: { ok: false } }, "Не удалось создать аккаунт"],
    ["a failed call", { fail: "down" }, "Сайт недоступен. Попробуйте ещё раз."],
  ])("brings the form back with the error of %s", async (_, answer, text) => {
    const { page } = await harness.open({ ...base, auth_register: answer });
    await page.getByRole("tab", { name: "Регистрация" }).click();
    await validForm(page);
    await page.getByRole("button", { name: "Создать аккаунт" }).click();
    await expect(page.getByRole("alert").textContent()).resolves.toBe(text);
    expect(await page.getByRole("button", { name: "Создать аккаунт" }).isEnabled()).toBe(true);
  });

  it("opens registration with the installer's invite code", async () => {
    const { page } = await harness.open({ ...base, auth_invite_code: { reply: "ab12x" } });
    const promo = page.getByLabel("Промокод из приглашения");
    await promo.waitFor();
    expect(await promo.inputValue()).toBe("ab12x");
    expect(await page.getByRole("tab", { name: "Регистрация" }).getAttribute("aria-selected")).toBe("true");
  });

  it("ignores an invite code that would not pass as a promo code", async () => {
    const { page, native } = await harness.open({ ...base, auth_invite_code: { reply: "AB" } });
    await page.getByRole("button", { name: "Войти" }).waitFor();
    await expect.poll(() => native.calls("auth_invite_code")).toHaveLength(1);
    expect(await page.getByRole("tab", { name: "Вход" }).getAttribute("aria-selected")).toBe("true");
  });

  it("opens the site's pages from its links", async () => {
    const { page, native } = await harness.open(base);
    await page.getByRole("button", { name: "Забыли пароль?" }).click();
    await page.getByRole("tab", { name: "Регистрация" }).click();
    await page.getByRole("button", { name: "пользовательское соглашение" }).click();
    await page.getByRole("button", { name: "политику обработки данных" }).click();
    expect((await native.calls("open_url")).map((c) => c.args.url)).toEqual([
      "https://kavesk.example",
      "https://kavesk.example/terms",
      "https://kavesk.example/privacy",
    ]);
    expect(await page.locator(".legal").textContent()).toBe(
      "Создавая аккаунт, вы принимаете пользовательское соглашение и политику обработки данных.",
    );
  });

  it("shows the account screen with defaults when the first state request fails", async () => {
    const { page } = await harness.open({ ...base, app_get_state: { fail: "no native side" } });
    await page.getByRole("button", { name: "Войти" }).waitFor();
    expect(await page.locator(".version").count()).toBe(0);
  });
});
