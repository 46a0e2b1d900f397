import type { ComponentChildren, JSX, RefObject } from "preact";
import { useEffect, useId, useLayoutEffect, useRef, useState } from "preact/hooks";
import logoUrl from "../assets/logo.svg";
import { links, siteHost } from "../config";
import { invokeCommand, openLink } from "../ipc/actions";
import { EVENTS } from "../ipc/events";
import { asReply, errorText, isOk } from "../ipc/reply";
import { Button } from "../widgets/Button";
import { TornStrip } from "../widgets/TornStrip";
import { usePage } from "./context";
import {
  EMPTY_FORM,
  FIELD_LIMITS,
  captchaRect,
  isInviteCode,
  registerInput,
  validateRegistration,
  type RegisterField,
  type RegisterForm,
} from "./registration";

type Mode = "login" | "register" | "captcha" | "verify";

interface PromoResult {
  ok: boolean;
  text: string;
}

interface AuthState {
  mode: Mode;
  loginName: string;
  loginPassword: string;
  form: RegisterForm;
  promoShown: boolean;
  invited: boolean;
  promoResult: PromoResult | null;
  showFieldErrors: boolean;
  busy: boolean;
  error: string;
  notice: string;
  captchaPhase: "loading" | "creating";
}

const INITIAL: AuthState = {
  mode: "login",
  loginName: "",
  loginPassword: "",
  form: EMPTY_FORM,
  promoShown: false,
  invited: false,
  promoResult: null,
  showFieldErrors: false,
  busy: false,
  error: "",
  notice: "",
  captchaPhase: "loading",
};

function readPromoResult(v: unknown): PromoResult | null {
  const r = asReply(v);
  if (typeof r.ok !== "boolean" || typeof r.text !== "string") return null;
  return { ok: r.ok, text: r.text };
}

export function AuthScreen({ onAuthed }: { onAuthed: (user: string) => void }) {
  const page = usePage();
  const [s, setState] = useState<AuthState>(INITIAL);
  const set = (patch: Partial<AuthState> | ((cur: AuthState) => Partial<AuthState>)) =>
    setState((cur) => ({ ...cur, ...(typeof patch === "function" ? patch(cur) : patch) }));
  // Replies arrive after re-renders; the ref is the busy flag that a second click actually sees.
  const busy = useRef(false);
  const mounted = useRef(true);
  const captchaBox = useRef<HTMLDivElement>(null);
  const focusPromo = useRef(false);
  const promoField = useRef<HTMLInputElement>(null);
  const loginField = useRef<HTMLInputElement>(null);
  const registerLoginField = useRef<HTMLInputElement>(null);

  const setBusy = (b: boolean) => {
    busy.current = b;
    if (mounted.current) set({ busy: b });
  };
  const switchMode = (mode: Mode, error = "") =>
    mounted.current && set({ mode, error, notice: "", showFieldErrors: false });

  useEffect(() => {
    mounted.current = true;
    const unlisten = page.listen(EVENTS.captchaPassed, () => set({ captchaPhase: "creating" }));
    invokeCommand("auth_invite_code").then(
      (code) => {
        if (!mounted.current || !isInviteCode(code)) return;
        set((cur) => ({
          form: cur.form.promo !== "" ? cur.form : { ...cur.form, promo: code },
          promoShown: true,
          invited: true,
          ...(cur.mode === "login" ? { mode: "register" as const, error: "", notice: "", showFieldErrors: false } : {}),
        }));
      },
      () => undefined,
    );
    return () => {
      mounted.current = false;
      unlisten();
    };
  }, []);

  const signIn = async (login: string, password: string) => {
    if (busy.current) return;
    setBusy(true);
    set({ error: "", notice: "" });
    try {
      const reply = await page.call("auth:login", { login, password });
      if (isOk(reply)) {
        const name = asReply(reply).username;
        set({ loginPassword: "", form: EMPTY_FORM });
        // An empty name still signs in; the chip then shows "?".
        onAuthed(typeof name === "string" ? name : "");
      } else if (mounted.current) {
        set({ error: errorText(reply, "Не удалось войти") });
      }
    } catch {
      if (mounted.current) set({ error: "Сервис авторизации недоступен. Попробуйте ещё раз." });
    }
    setBusy(false);
  };

  const submitRegistration = () => {
    if (busy.current) return;
    if (Object.keys(validateRegistration(s.form)).length > 0) {
      set({ showFieldErrors: true });
      return;
    }
    setBusy(true);
    set({ captchaPhase: "loading", mode: "captcha", error: "", notice: "", showFieldErrors: false });
  };

  // The native captcha window is laid over the box, so the box is measured before the page paints
  // it; one registration call per entry into the captcha step.
  useLayoutEffect(() => {
    if (s.mode !== "captcha" || !captchaBox.current) return;
    const rect = captchaRect(captchaBox.current.getBoundingClientRect());
    const input = registerInput(s.form);
    void (async () => {
      let next: Mode = "register";
      let error = "";
      try {
        const reply = asReply(await invokeCommand("auth_register", { input, captchaRect: rect }));
        if (reply.ok === true) {
          next = "verify";
          if (mounted.current) set({ promoResult: readPromoResult(reply.promo) });
        } else if (reply.cancelled !== true) {
          error = errorText(reply, "Не удалось создать аккаунт");
        }
      } catch {
        error = "Сайт недоступен. Попробуйте ещё раз.";
      }
      switchMode(next, error);
      setBusy(false);
    })();
  }, [s.mode]);

  const resend = async () => {
    if (busy.current) return;
    setBusy(true);
    set({ error: "", notice: "" });
    try {
      const reply = await page.call("auth:resendVerification");
      if (isOk(reply)) set({ notice: "Письмо отправлено ещё раз." });
      else set({ error: errorText(reply, "Не удалось отправить письмо") });
    } catch {
      set({ error: "Сайт недоступен. Попробуйте ещё раз." });
    }
    setBusy(false);
  };

  // Each entry into a form puts the caret in its first field; an autofocus attribute would do it only on
  // the page's first load, and what the player typed first would be lost.
  useEffect(() => {
    if (s.mode === "login") loginField.current?.focus();
    else if (s.mode === "register") registerLoginField.current?.focus();
  }, [s.mode]);

  useEffect(() => {
    if (s.promoShown && focusPromo.current) {
      focusPromo.current = false;
      promoField.current?.focus();
    }
  }, [s.promoShown]);

  const tall = s.mode === "register" || s.mode === "captcha";
  const errors = s.showFieldErrors ? validateRegistration(s.form) : {};
  const setField = (field: RegisterField, value: string) =>
    set((cur) => ({ form: { ...cur.form, [field]: value }, error: "" }));

  const field = (name: RegisterField, label: string, props: Record<string, unknown>, extraClass = "") => (
    <Field label={label} message={errors[name]}>
      {(ids) => (
        <input
          {...props}
          {...ids}
          class={`input${extraClass}${errors[name] ? " invalid" : ""}`}
          value={s.form[name]}
          maxLength={FIELD_LIMITS[name]}
          aria-invalid={errors[name] ? true : undefined}
          onInput={(e) => setField(name, e.currentTarget.value)}
        />
      )}
    </Field>
  );

  return (
    <main class={`main-column auth-screen${tall ? " tall" : ""}`}>
      <img class="logo" src={logoUrl} alt="KAVESK" draggable={false} />
      <TornStrip width={360} />
      <div class="auth-card">
        {(s.mode === "login" || s.mode === "register") && (
          <div class="auth-tabs" role="tablist">
            <AuthTab active={s.mode === "login"} onClick={() => switchMode("login")}>
              Вход
            </AuthTab>
            <AuthTab active={s.mode === "register"} onClick={() => switchMode("register")}>
              Регистрация
            </AuthTab>
          </div>
        )}

        {s.mode === "login" && (
          <form
            class="auth-form"
            onSubmit={(e) => {
              e.preventDefault();
              void signIn(s.loginName, s.loginPassword);
            }}
          >
            <Field label="Логин или почта">
              {(ids) => (
                <RequiredInput
                  {...ids}
                  inputRef={loginField}
                  class="input"
                  name="username"
                  autoComplete="username"
                  value={s.loginName}
                  onInput={(e) => set({ loginName: e.currentTarget.value })}
                />
              )}
            </Field>
            <Field label="Пароль">
              {(ids) => (
                <RequiredInput
                  {...ids}
                  class="input"
                  type="password"
                  name="password"
                  autoComplete="current-password"
                  value={s.loginPassword}
                  onInput={(e) => set({ loginPassword: e.currentTarget.value })}
                />
              )}
            </Field>
            <Lines error={s.error} />
            <Button type="submit" variant="red" class="primary" disabled={s.busy}>
              {s.busy ? "Вход…" : "Войти"}
            </Button>
            <LinkButton onClick={() => openLink(links.siteLink)}>Забыли пароль?</LinkButton>
          </form>
        )}

        {s.mode === "register" && (
          <form
            class="auth-form"
            noValidate
            onSubmit={(e) => {
              e.preventDefault();
              submitRegistration();
            }}
          >
            {field("login", "Логин", { ref: registerLoginField, name: "username", autoComplete: "username" })}
            {field("email", "Почта", { type: "email", name: "email", autoComplete: "email" })}
            <div class="field-pair">
              {field("password", "Пароль", { type: "password", autoComplete: "new-password" })}
              {field("password2", "Ещё раз", { type: "password", autoComplete: "new-password" })}
            </div>
            {s.promoShown ? (
              field(
                "promo",
                s.invited ? "Промокод из приглашения" : "Промокод друга или стримера",
                { ref: promoField, spellcheck: false, autoComplete: "off" },
                " promo",
              )
            ) : (
              <LinkButton
                onClick={() => {
                  focusPromo.current = true;
                  set({ promoShown: true });
                }}
              >
                Есть промокод?
              </LinkButton>
            )}
            <Lines error={s.error} />
            <Button type="submit" variant="red" class="primary" disabled={s.busy}>
              {s.busy ? "Создаём аккаунт…" : "Создать аккаунт"}
            </Button>
            <p class="legal">
              Создавая аккаунт, вы принимаете{" "}
              <LinkButton inline onClick={() => openLink(links.termsLink)}>
                пользовательское соглашение
              </LinkButton>{" "}
              и{" "}
              <LinkButton inline onClick={() => openLink(links.privacyLink)}>
                политику обработки данных
              </LinkButton>
              .
            </p>
          </form>
        )}

        {s.mode === "captcha" && (
          <div class="auth-form">
            <h2 class="auth-heading">Подтвердите, что вы не робот</h2>
            <div class="captcha-box" ref={captchaBox} data-testid="captcha-box">
              {s.captchaPhase === "loading" ? "Загружаем проверку…" : "Создаём аккаунт…"}
            </div>
            <LinkButton
              disabled={s.captchaPhase === "creating"}
              onClick={() => void invokeCommand("auth_captcha_cancel").catch(() => undefined)}
            >
              Назад
            </LinkButton>
          </div>
        )}

        {s.mode === "verify" && (
          <div class="auth-form">
            <h2 class="auth-heading">Подтвердите почту</h2>
            <p class="verify-text">
              Аккаунт <b class="break">{s.form.login.trim()}</b> создан. Мы отправили письмо на{" "}
              <b class="break">{s.form.email.trim()}</b> — откройте его, нажмите ссылку подтверждения и возвращайтесь
              сюда.
            </p>
            {s.promoResult && (
              <Lines {...(s.promoResult.ok ? { notice: s.promoResult.text } : { error: s.promoResult.text })} />
            )}
            <Lines error={s.error} notice={s.notice} />
            <Button
              variant="red"
              class="primary"
              disabled={s.busy}
              onClick={() => void signIn(s.form.login.trim(), s.form.password)}
            >
              {s.busy ? "Подождите…" : "Я подтвердил — войти"}
            </Button>
            <LinkButton disabled={s.busy} onClick={() => void resend()}>
              Письмо не пришло? Отправить ещё раз
            </LinkButton>
          </div>
        )}
      </div>
      {(s.mode === "login" || s.mode === "verify") && (
        <p class="auth-note">Один аккаунт для сайта {siteHost} и игрового сервера</p>
      )}
    </main>
  );
}

function AuthTab({ active, onClick, children }: { active: boolean; onClick: () => void; children: ComponentChildren }) {
  return (
    <button
      type="button"
      role="tab"
      aria-selected={active}
      class={`auth-tab${active ? " active" : ""}`}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

/** The hint the form shows over an empty required field, in place of the web view's own. */
const REQUIRED_FIELD_TEXT = "Заполните это поле";

/**
 * A field the form will not submit empty. The web view words its own hint in the system's language;
 * the field carries the page's text instead, so the hint is Russian whatever the locale.
 */
function RequiredInput({
  inputRef,
  ...props
}: Omit<JSX.InputHTMLAttributes<HTMLInputElement>, "value"> & {
  value: string;
  inputRef?: RefObject<HTMLInputElement>;
}) {
  const own = useRef<HTMLInputElement>(null);
  const field = inputRef ?? own;
  useLayoutEffect(() => {
    field.current?.setCustomValidity(props.value === "" ? REQUIRED_FIELD_TEXT : "");
  }, [props.value]);
  return <input {...props} ref={field} required />;
}

interface FieldIds {
  id: string;
  "aria-describedby"?: string;
}

/** The message is described by, not part of, the field's label, so the field keeps its name. */
function Field(props: { label: string; message?: string | undefined; children: (ids: FieldIds) => ComponentChildren }) {
  const id = useId();
  const messageId = `${id}-message`;
  return (
    <div class="field">
      <label class="field-label" for={id}>
        {props.label}
      </label>
      {props.children(props.message ? { id, "aria-describedby": messageId } : { id })}
      {props.message && (
        <span class="field-message" id={messageId}>
          {props.message}
        </span>
      )}
    </div>
  );
}

function Lines({ error, notice }: { error?: string; notice?: string }) {
  return (
    <>
      {error && (
        <p class="error-line" role="alert">
          {error}
        </p>
      )}
      {notice && (
        <p class="notice-line" role="status">
          {notice}
        </p>
      )}
    </>
  );
}

function LinkButton(props: { onClick: () => void; disabled?: boolean; inline?: boolean; children: ComponentChildren }) {
  return (
    <button
      type="button"
      class={`link${props.inline ? " inline" : ""}`}
      disabled={props.disabled}
      onClick={props.onClick}
    >
      {props.children}
    </button>
  );
}
