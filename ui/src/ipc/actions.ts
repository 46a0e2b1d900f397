import { bridge } from "./bridge";

/** Action name → command and the name of its one argument (null when it takes none). */
export const ACTIONS = {
  "app:getState": ["app_get_state", null],
  "cache:setClearOnLaunch": ["cache_set_clear_on_launch", "enabled"],
  "settings:setDevMode": ["settings_set_dev_mode", "enabled"],
  "settings:setDeveloperMode": ["settings_set_developer_mode", "enabled"],
  "game:detect": ["game_detect", null],
  "game:use": ["game_use", "dir"],
  "game:locate": ["game_locate", null],
  "game:pickDownloadDir": ["game_pick_download_dir", null],
  "game:download": ["game_download", "dir"],
  "game:pauseDownload": ["game_pause_download", null],
  "client:pickDir": ["client_pick_dir", null],
  "client:setDir": ["client_set_dir", "dir"],
  "client:move": ["client_move", "dir"],
  "graphics:setApi": ["graphics_set_api", "api"],
  "graphics:setNvOverlay": ["graphics_set_nv_overlay", "enabled"],
  "redm:download": ["redm_download", null],
  "redm:verify": ["redm_verify", null],
  "redm:clearServerCache": ["redm_clear_server_cache", null],
  "launch:connect": ["launch_connect", "serverIp"],
  "launch:cancel": ["launch_cancel", null],
  "work:taken": ["work_taken", "id"],
  "auth:login": ["auth_login", "input"],
  "auth:logout": ["auth_logout", null],
  "auth:resendVerification": ["auth_resend_verification", null],
  "window-minimize": ["window_minimize", null],
  "window-close": ["window_close", null],
} as const satisfies Record<string, readonly [string, string | null]>;

export type ActionName = keyof typeof ACTIONS;

export const IPC_UNAVAILABLE = { ok: false, error: "IPC недоступен" } as const;

/** Calls a command by its own name; a missing bridge fails the call like a refused one. */
export async function invokeCommand(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return bridge().invoke(cmd, args);
}

export async function callAction(action: string, value?: unknown): Promise<unknown> {
  const row = (ACTIONS as Record<string, readonly [string, string | null]>)[action];
  if (!row) return { ...IPC_UNAVAILABLE };
  const [cmd, argName] = row;
  return invokeCommand(cmd, argName === null ? {} : { [argName]: value });
}

export function fireAction(action: ActionName): void {
  callAction(action).catch(() => undefined);
}

/**
 * Subscribes at once and hands back an unsubscribe that also works before the shell has confirmed
 * the subscription: the late confirmation is then undone as soon as it arrives.
 */
export function listenEvent(name: string, handler: (payload: unknown) => void): () => void {
  let unlisten: (() => void) | null = null;
  let cancelled = false;
  let pending: Promise<() => void>;
  try {
    // Events still in flight after an unsubscribe must not reach a screen that has gone.
    pending = bridge().listen(name, (payload) => {
      if (!cancelled) handler(payload);
    });
  } catch {
    return () => undefined;
  }
  pending.then(
    (fn) => {
      if (cancelled) fn();
      else unlisten = fn;
    },
    () => undefined,
  );
  return () => {
    if (cancelled) return;
    cancelled = true;
    unlisten?.();
    unlisten = null;
  };
}

/** The page's listeners are in place: the native side may deliver what it has held since start. */
export function pageListening(): void {
  try {
    bridge().listening();
  } catch {
    // Without a native side nothing was held.
  }
}

/** The first screen is drawn: the native side shows the window only now, never blank. */
export function pagePainted(): void {
  try {
    bridge().painted();
  } catch {
    // Without a native side there is no window to show.
  }
}

export function openLink(address: string): void {
  if (!address) return;
  invokeCommand("open_url", { url: address }).catch(() => undefined);
}
