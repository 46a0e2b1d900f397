import { asReply, errorText, isOk } from "../ipc/reply";
import type { ShowToast } from "../notices/toast";
import type { GraphicsApi, PageState, SwitchBusy } from "./pageState";
import type { Store } from "./store";

export interface SettingsDeps {
  store: Store<PageState>;
  call: (action: string, value?: unknown) => Promise<unknown>;
  invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
  toast: ShowToast;
}

/** The five multiplayer switches, in the order the settings sheet lists them. */
export const MP_SETTINGS = [
  {
    key: "nui_useInProcessGpu",
    label: "GPU интерфейса в процессе игры",
    sub: "Устраняет задержки интерфейса при высокой загрузке GPU, но может снизить стабильность при сбоях графического драйвера. Требуется перезапуск.",
  },
  {
    key: "game_useAudioFrameLimiter",
    label: "Ограничитель аудиокадров",
    sub: "Устраняет рывки при высокой частоте кадров, отключая rage::g_audUseFrameLimiter.",
  },
  {
    key: "ui_muteOnFocusLoss",
    label: "Без звука при потере фокуса",
    sub: "Отключает звук интерфейса и голосового чата, когда окно игры неактивно. Звук самой игры не изменяется.",
  },
  {
    key: "nui_useFixedSize",
    label: "Фиксированный размер интерфейса",
    sub: "Устанавливает для серверского интерфейса разрешение 1920×1080 с масштабированием и чёрными полями. Подходит для серверов, рассчитанных на 1920×1080.",
  },
  {
    key: "voice_enableNoiseSuppression",
    label: "Подавление шума голосового чата",
    sub: "Включает подавление фонового шума с помощью RNNoise для встроенного голосового чата.",
  },
] as const;

export type MpSettingKey = (typeof MP_SETTINGS)[number]["key"];

type BoolFlag = Exclude<keyof SwitchBusy, "mpKey">;

interface SwitchRun {
  flag: BoolFlag;
  send: () => Promise<unknown>;
  /** What the page state takes on success. */
  apply: (reply: unknown) => Partial<PageState>;
  okText: string;
  fallback: string;
  failedCall: string;
}

const setFlag = (store: Store<PageState>, flag: BoolFlag, on: boolean) =>
  store.set((s) => ({ busy: { ...s.busy, [flag]: on } }));

/** One switch operation: its own busy flag, one call, one notice; a refusal leaves the value alone. */
async function runSwitch({ store, toast }: SettingsDeps, run: SwitchRun): Promise<void> {
  if (store.get().busy[run.flag]) return;
  setFlag(store, run.flag, true);
  try {
    const reply = await run.send();
    if (isOk(reply)) {
      store.set(run.apply(reply));
      toast("ok", run.okText);
    } else {
      toast("err", errorText(reply, run.fallback));
    }
  } catch {
    toast("err", run.failedCall);
  } finally {
    setFlag(store, run.flag, false);
  }
}

const SETTING_FALLBACK = "Не удалось изменить настройку";
const SETTING_FAILED = "Ошибка изменения настройки";

export function toggleClearCache(deps: SettingsDeps): Promise<void> {
  const next = !deps.store.get().clearCacheOnLaunch;
  return runSwitch(deps, {
    flag: "clearCache",
    send: () => deps.call("cache:setClearOnLaunch", next),
    apply: () => ({ clearCacheOnLaunch: next }),
    okText: next ? "Чистка кэша при запуске включена" : "Чистка кэша при запуске выключена",
    fallback: SETTING_FALLBACK,
    failedCall: SETTING_FAILED,
  });
}

function setDevMode(deps: SettingsDeps, next: boolean): Promise<void> {
  return runSwitch(deps, {
    flag: "devMode",
    send: () => deps.call("settings:setDevMode", next),
    apply: () => ({ devMode: next }),
    okText: next ? "Rockstar Launcher отключён" : "Rockstar Launcher включён",
    fallback: SETTING_FALLBACK,
    failedCall: SETTING_FAILED,
  });
}

/** Skipping the publisher's launcher is switched on at once; switching it back off is asked about first. */
export async function pressDevMode(deps: SettingsDeps): Promise<void> {
  const s = deps.store.get();
  if (s.busy.devMode) return;
  if (!s.devMode) return setDevMode(deps, true);
  if (s.updater.state === "idle") deps.store.set({ devModeConfirmOpen: true });
}

export function answerDevModeConfirm(deps: SettingsDeps, turnOff: boolean): Promise<void> {
  if (!deps.store.get().devModeConfirmOpen) return Promise.resolve();
  deps.store.set({ devModeConfirmOpen: false });
  return turnOff ? setDevMode(deps, false) : Promise.resolve();
}

export function setGraphicsApi(deps: SettingsDeps, api: GraphicsApi): Promise<void> {
  if (deps.store.get().graphicsApi === api) return Promise.resolve();
  return runSwitch(deps, {
    flag: "graphicsApi",
    send: () => deps.call("graphics:setApi", api),
    apply: () => ({ graphicsApi: api }),
    okText: api === "dx12" ? "Графический API: DirectX 12" : "Графический API: Vulkan",
    fallback: "Не удалось изменить графический API",
    failedCall: "Ошибка изменения графического API",
  });
}

export function toggleNvOverlay(deps: SettingsDeps): Promise<void> {
  const next = !deps.store.get().nvOverlay;
  return runSwitch(deps, {
    flag: "nvOverlay",
    send: () => deps.call("graphics:setNvOverlay", next),
    apply: () => ({ nvOverlay: next }),
    okText: next ? "Оверлей NVIDIA разрешён" : "Оверлей NVIDIA запрещён",
    fallback: "Не удалось изменить настройку оверлея",
    failedCall: "Ошибка настройки оверлея NVIDIA",
  });
}

export function toggleDeveloperMode(deps: SettingsDeps): Promise<void> {
  const next = !deps.store.get().developerMode;
  return runSwitch(deps, {
    flag: "developerMode",
    send: () => deps.call("settings:setDeveloperMode", next),
    apply: () => ({ developerMode: next }),
    okText: next ? "Режим для разработчиков включён" : "Режим для разработчиков выключен",
    fallback: SETTING_FALLBACK,
    failedCall: SETTING_FAILED,
  });
}

function readMpSettings(v: unknown): Record<string, boolean> {
  const out: Record<string, boolean> = {};
  for (const [k, x] of Object.entries(asReply(v))) if (typeof x === "boolean") out[k] = x;
  return out;
}

/** The five multiplayer switches share one busy state: the file they write is one. */
export async function toggleMpSetting(deps: SettingsDeps, key: MpSettingKey): Promise<void> {
  const { store, invoke, toast } = deps;
  const s = store.get();
  if (s.busy.mpKey !== null) return;
  const enabled = s.mpSettings[key] !== true;
  store.set({ busy: { ...s.busy, mpKey: key } });
  try {
    const reply = await invoke("mp_set_setting", { key, enabled });
    if (isOk(reply)) {
      store.set({ mpSettings: readMpSettings(asReply(reply).mpSettings) });
      toast("ok", "Изменение сохранено");
    } else {
      toast("err", errorText(reply, SETTING_FALLBACK));
    }
  } catch {
    toast("err", SETTING_FAILED);
  } finally {
    store.set((x) => ({ busy: { ...x.busy, mpKey: null } }));
  }
}

export async function clearServerCache({ store, call, toast }: SettingsDeps): Promise<void> {
  if (store.get().busy.serverCache) return;
  setFlag(store, "serverCache", true);
  try {
    const reply = await call("redm:clearServerCache");
    const removed = asReply(reply).removed;
    if (!isOk(reply)) toast("err", errorText(reply, "Не удалось очистить кэш"));
    else if (!Array.isArray(removed)) toast("err", "Ошибка очистки кэша");
    else toast("ok", removed.length === 0 ? "Кэш уже пуст" : `Кэш очищен: ${removed.map(String).join(", ")}`);
  } catch {
    toast("err", "Ошибка очистки кэша");
  } finally {
    setFlag(store, "serverCache", false);
  }
}
