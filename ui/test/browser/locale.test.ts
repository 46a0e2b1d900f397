import { describe, expect, it } from "vitest";
import { signedOutState, type Script } from "./harness";
import { usePageHarness } from "./setup";

// A machine set up in English: the web view's own texts come in English there.
const harness = usePageHarness("en-US");

const base: Script = {
  app_get_state: { reply: signedOutState },
  auth_invite_code: { reply: null },
  auth_login: { reply: { ok: false, error: "Неверный логин или пароль" } },
};

describe("the page on a machine in another language", () => {
  it("stops a sign-in with an empty field by its own Russian hint", async () => {
    const { page, native } = await harness.open(base);
    const login = page.getByLabel("Логин или почта");
    const password = page.getByLabel("Пароль");
    // The browser words its own hint in the machine's language; this one is English.
    const own = await page.evaluate(() => {
      const probe = document.createElement("input");
      probe.required = true;
      return probe.validationMessage;
    });
    expect(own).not.toBe("");
    expect(own).not.toBe("Заполните это поле");

    await page.getByRole("button", { name: "Войти" }).click();
    expect(await login.evaluate((e: HTMLInputElement) => e.validationMessage)).toBe("Заполните это поле");
    expect(await password.evaluate((e: HTMLInputElement) => e.validationMessage)).toBe("Заполните это поле");
    await login.fill("rider");
    await page.getByRole("button", { name: "Войти" }).click();
    expect(await login.evaluate((e: HTMLInputElement) => e.validationMessage)).toBe("");
    expect(await password.evaluate((e: HTMLInputElement) => e.validationMessage)).toBe("Заполните это поле");
    expect(await native.calls("auth_login")).toEqual([]);

    await password.fill("secret");
    await page.getByRole("button", { name: "Войти" }).click();
    await expect.poll(() => native.calls("auth_login").then((c) => c.length)).toBe(1);
    // Emptied again, the field is required again.
    await login.fill("");
    expect(await login.evaluate((e: HTMLInputElement) => e.validationMessage)).toBe("Заполните это поле");
  });
});
