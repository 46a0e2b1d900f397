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
