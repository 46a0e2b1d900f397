import type { PageState } from "./pageState";

export interface VisibleSheets {
  clientInstall: boolean;
  gameCopies: boolean;
  /** The copies sheet is up because no usable game is set, not because the player asked for it. */
  gameCopiesForced: boolean;
  clientDownload: boolean;
  moveClient: boolean;
  verifyFiles: boolean;
  settings: boolean;
  devModeConfirm: boolean;
  updater: boolean;
}

/** Which sheets are on screen; the client and game sheets are forced only once the client state is known. */
export function visibleSheets(s: PageState): VisibleSheets {
  const signedIn = s.authUser !== null;
  const known = signedIn && s.client !== null;
  const clientInstall = known && s.client?.found !== true && !s.installing;
  const gameCopiesForced = known && !clientInstall && !s.gameFound;
  const gameCopies = gameCopiesForced || (signedIn && s.copiesOpen);
  const settings = signedIn && s.settingsOpen && !s.copiesOpen;
  const updater = s.updater.state !== "idle";
  return {
    clientInstall,
    gameCopies,
    gameCopiesForced,
    clientDownload: signedIn && s.installing && !gameCopies,
    moveClient: known && s.moveTarget !== null,
    verifyFiles: signedIn && s.verifying,
    settings,
    devModeConfirm: settings && s.devModeConfirmOpen && !updater,
    updater,
  };
}

/** Whether any sheet or overlay dims the page. */
export function anySheetShown(on: VisibleSheets): boolean {
  return (
    on.clientInstall ||
    on.gameCopies ||
    on.clientDownload ||
    on.moveClient ||
    on.verifyFiles ||
    on.settings ||
    on.devModeConfirm ||
    on.updater
  );
}

/**
 * What Escape closes: the settings' question, or the settings sheet when nothing lies over it. A sheet
 * over the settings (a file verification, a client move, the client download, the updater) runs an
 * operation that ends on the settings; closing them from underneath would drop the player elsewhere.
 */
export function escapeCloses(s: PageState): "devModeConfirm" | "settings" | null {
  const on = visibleSheets(s);
  if (on.devModeConfirm) return "devModeConfirm";
  if (!on.settings) return null;
  const over = on.clientInstall || on.clientDownload || on.moveClient || on.verifyFiles || on.updater;
  return over ? null : "settings";
}
