export interface RegisterForm {
  login: string;
  email: string;
  password: string;
  password2: string;
  promo: string;
}

export type RegisterField = keyof RegisterForm;
export type FieldErrors = Partial<Record<RegisterField, string>>;

export const EMPTY_FORM: RegisterForm = { login: "", email: "", password: "", password2: "", promo: "" };

export const FIELD_LIMITS: Record<RegisterField, number> = {
  login: 32,
  email: 255,
  password: 128,
  password2: 128,
  promo: 32,
};

const NAME_RULE_TEXT = "3–32 символа: латиница, цифры, «-» и «_»";
const LOGIN_PATTERN = /^[a-zA-Z0-9_-]{3,32}$/;
const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const PROMO_PATTERN = /^[A-Za-z0-9_-]{3,32}$/;
const MIN_PASSWORD = 8;

export function validateRegistration(f: RegisterForm): FieldErrors {
  const errors: FieldErrors = {};
  if (!LOGIN_PATTERN.test(f.login.trim())) errors.login = NAME_RULE_TEXT;
  if (!EMAIL_PATTERN.test(f.email.trim())) errors.email = "Укажите почту — на неё придёт подтверждение";
  if (f.password.length < MIN_PASSWORD) errors.password = "Не короче 8 символов";
  if (f.password2 !== f.password) errors.password2 = "Пароли не совпадают";
  const promo = f.promo.trim();
  if (promo !== "" && !PROMO_PATTERN.test(promo)) errors.promo = NAME_RULE_TEXT;
  return errors;
}

/** The registration request as the native side reads it: trimmed names, the password as typed. */
export function registerInput(f: RegisterForm) {
  const promo = f.promo.trim();
  return {
    login: f.login.trim(),
    email: f.email.trim(),
    password: f.password,
    promo: promo === "" ? null : promo.toUpperCase(),
  };
}

/** The installer's invite code is used only when it would pass as a promo code typed by hand. */
export function isInviteCode(reply: unknown): reply is string {
  return typeof reply === "string" && PROMO_PATTERN.test(reply);
}

export interface CaptchaRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The native captcha window is placed in whole logical pixels of the page's viewport. */
export function captchaRect(box: Pick<DOMRect, "left" | "top" | "width" | "height">): CaptchaRect {
  return {
    x: Math.round(box.left),
    y: Math.round(box.top),
    width: Math.round(box.width),
    height: Math.round(box.height),
  };
}
