import { describe, expect, it } from "vitest";
import {
  EMPTY_FORM,
  captchaRect,
  isInviteCode,
  registerInput,
  validateRegistration,
  type RegisterForm,
} from "../../src/screens/registration";

const valid: RegisterForm = {
  login: "rider_1",
  email: "a@b.ru",
  password: "12345678",
  password2: "12345678",
  promo: "",
};
const NAME_RULE = "3–32 символа: латиница, цифры, «-» и «_»";

describe("validateRegistration", () => {
  it("passes a valid form", () => {
    expect(validateRegistration(valid)).toEqual({});
  });

  it.each<[string, Partial<RegisterForm>, Partial<RegisterForm> | {}]>([
    ["a login of 2 characters", { login: "ab" }, { login: NAME_RULE }],
    ["a login of 33 characters", { login: "a".repeat(33) }, { login: NAME_RULE }],
    ["a login with a dot", { login: "ri.der" }, { login: NAME_RULE }],
    ["a Cyrillic login", { login: "ковбой" }, { login: NAME_RULE }],
    ["a login of letters, digits, - and _ with blanks around", { login: "  a-_1Z  " }, {}],
    ["an e-mail without a domain dot", { email: "a@b" }, { email: "Укажите почту — на неё придёт подтверждение" }],
    ["an e-mail with a blank inside", { email: "a b@c.ru" }, { email: "Укажите почту — на неё придёт подтверждение" }],
    ["an e-mail with blanks around", { email: "  a@b.ru " }, {}],
    [
      "a 7-character password with a matching repeat",
      { password: "1234567", password2: "1234567" },
      { password: "Не короче 8 символов" },
    ],
    ["a password of 8 blanks", { password: "        ", password2: "        " }, {}],
    ["differing long passwords", { password2: "123456789" }, { password2: "Пароли не совпадают" }],
    ["a 2-character promo", { promo: "AB" }, { promo: NAME_RULE }],
    ["a promo of blanks only", { promo: "   " }, {}],
    ["a lower-case promo", { promo: "friend-1" }, {}],
  ])("%s", (_, change, expected) => {
    expect(validateRegistration({ ...valid, ...change })).toEqual(expected);
  });

  it("reports every failing field of an empty form", () => {
    expect(Object.keys(validateRegistration(EMPTY_FORM)).sort()).toEqual(["email", "login", "password"]);
  });
});

describe("registerInput", () => {
  it("trims names, keeps the password as typed and upper-cases the promo", () => {
    expect(
      registerInput({ ...valid, login: " rider ", email: " a@b.ru ", password: " pass word ", promo: " friend-1 " }),
    ).toEqual({
      login: "rider",
      email: "a@b.ru",
      password: " pass word ",
      promo: "FRIEND-1",
    });
  });

  it("sends an empty promo as null", () => {
    expect(registerInput({ ...valid, promo: "  " }).promo).toBeNull();
  });
});

describe("isInviteCode", () => {
  it.each([
    ["AB12", true],
    ["ab_1-x", true],
    ["AB", false],
    ["", false],
    ["AB 12", false],
    [null, false],
    [42, false],
  ])("%j → %s", (code, ok) => {
    expect(isInviteCode(code)).toBe(ok);
  });
});

describe("captchaRect", () => {
  it("rounds each side to whole logical pixels", () => {
    expect(captchaRect({ left: 48.5, top: 301.49, width: 343.6, height: 340 })).toEqual({
      x: 49,
      y: 301,
      width: 344,
      height: 340,
    });
  });
});
