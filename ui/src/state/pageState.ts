import { servers } from "../config";

export interface ClientInstallTarget {
  dir: string;
  existing: boolean;
  free: number | null;
}

export interface ClientState {
  found: boolean;
  lost: boolean;
  dir: string;
  install: ClientInstallTarget;
}

export interface LaunchStatus {
  message: string;
  percent: number | null;
}

export type UpdaterState = "idle" | "downloading" | "ready";

export interface UpdaterView {
  state: UpdaterState;
  version: string;
  percent: number;
}

export type ToastKind = "ok" | "err";

export interface Toast {
  kind: ToastKind;
  text: string;
  /** Grows with every notice so that an identical text still restarts the slide-in. */
  id: number;
}

export type GraphicsApi = "dx12" | "vulkan";

export interface SwitchBusy {
  clearCache: boolean;
  devMode: boolean;
  graphicsApi: boolean;
  nvOverlay: boolean;
  developerMode: boolean;
  /** The multiplayer setting being changed, null when none. */
  mpKey: string | null;
  serverCache: boolean;
  /** The folder dialog for a client move. */
  clientPick: boolean;
}

export interface PageState {
  loaded: boolean;
  authUser: string | null;
  version: string;
  client: ClientState | null;
  gamePath: string | null;
  gameFound: boolean;
  graphicsApi: GraphicsApi | null;
  nvOverlay: boolean;
  clearCacheOnLaunch: boolean;
  devMode: boolean;
  developerMode: boolean;
  mpSettings: Record<string, boolean>;
  selectedServer: string;
  launching: boolean;
  cancelling: boolean;
  launchStatus: LaunchStatus | null;
  installing: boolean;
  verifying: boolean;
  clientPercent: number;
  moveTarget: ClientInstallTarget | null;
  movePercent: number | null;
  settingsOpen: boolean;
  copiesOpen: boolean;
  accountMenuOpen: boolean;
  /** The settings sheet asks before "Отключить Rockstar Launcher" is turned off. */
  devModeConfirmOpen: boolean;
  busy: SwitchBusy;
  updater: UpdaterView;
  toast: Toast | null;
}

export const IDLE_UPDATER: UpdaterView = { state: "idle", version: "", percent: 0 };

export function initialPageState(): PageState {
  return {
    loaded: false,
    authUser: null,
    version: "",
    client: null,
    gamePath: null,
    gameFound: true,
    graphicsApi: null,
    nvOverlay: false,
    clearCacheOnLaunch: true,
    devMode: true,
    developerMode: false,
    mpSettings: {},
    selectedServer: servers[0]?.id ?? "",
    launching: false,
    cancelling: false,
    launchStatus: null,
    installing: false,
    verifying: false,
    clientPercent: 0,
    moveTarget: null,
    movePercent: null,
    settingsOpen: false,
    copiesOpen: false,
    accountMenuOpen: false,
    devModeConfirmOpen: false,
    busy: {
      clearCache: false,
      devMode: false,
      graphicsApi: false,
      nvOverlay: false,
      developerMode: false,
      mpKey: null,
      serverCache: false,
      clientPick: false,
    },
    updater: IDLE_UPDATER,
    toast: null,
  };
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

function readClient(v: unknown): ClientState | null {
  if (!isRecord(v)) return null;
  const install = isRecord(v.install) ? v.install : {};
  return {
    found: v.found === true,
    lost: v.lost === true,
    dir: typeof v.dir === "string" ? v.dir : "",
    install: {
      dir: typeof install.dir === "string" ? install.dir : "",
      existing: install.existing === true,
      free: typeof install.free === "number" ? install.free : null,
    },
  };
}

function readMpSettings(v: unknown): Record<string, boolean> {
  if (!isRecord(v)) return {};
  const out: Record<string, boolean> = {};
  for (const [k, x] of Object.entries(v)) if (typeof x === "boolean") out[k] = x;
  return out;
}

type StateFromReply = Pick<
  PageState,
  | "client"
  | "gamePath"
  | "gameFound"
  | "graphicsApi"
  | "nvOverlay"
  | "clearCacheOnLaunch"
  | "devMode"
  | "mpSettings"
  | "developerMode"
>;

/** The fields an `app_get_state` reply sets; version and user are the start-up's alone. */
export function applyState(reply: unknown): StateFromReply {
  const r = isRecord(reply) ? reply : {};
  return {
    client: readClient(r.client),
    gamePath: typeof r.gamePath === "string" && r.gamePath !== "" ? r.gamePath : null,
    gameFound: r.gameFound === true,
    graphicsApi: r.graphicsApi === "dx12" || r.graphicsApi === "vulkan" ? r.graphicsApi : null,
    nvOverlay: r.nvOverlay === true,
    clearCacheOnLaunch: r.clearCacheOnLaunch !== false,
    devMode: r.devMode !== false,
    mpSettings: readMpSettings(r.mpSettings),
    developerMode: r.developerMode === true,
  };
}

/** What the first state request adds to `applyState`. */
export function startupIdentity(reply: unknown): { version?: string; authUser: string | null } {
  const r = isRecord(reply) ? reply : {};
  const user = typeof r.authUser === "string" && r.authUser !== "" ? r.authUser : null;
  return typeof r.version === "string" && r.version !== ""
    ? { version: r.version, authUser: user }
    : { authUser: user };
}

function eventVersion(payload: unknown): string {
  return isRecord(payload) && typeof payload.version === "string" ? payload.version : "";
}

export type UpdateEvent = "update:available" | "update:progress" | "update:ready" | "update:error";

export function nextUpdater(view: UpdaterView, event: UpdateEvent, payload: unknown): UpdaterView {
  switch (event) {
    case "update:available":
      return { state: "downloading", version: eventVersion(payload), percent: view.percent };
    case "update:progress":
      return { state: "downloading", version: view.version, percent: wholePercent(payload, view.percent) };
    case "update:ready":
      return { state: "ready", version: eventVersion(payload) || view.version, percent: view.percent };
    case "update:error":
      return IDLE_UPDATER;
  }
}

/** Progress events carry a whole number; anything else keeps what was shown. */
export function wholePercent(payload: unknown, previous: number): number {
  return typeof payload === "number" && Number.isFinite(payload) ? payload : previous;
}

export function readLaunchStatus(payload: unknown): LaunchStatus | null {
  if (!isRecord(payload) || typeof payload.message !== "string") return null;
  const p = payload.percent;
  return { message: payload.message, percent: typeof p === "number" && Number.isFinite(p) ? p : null };
}
