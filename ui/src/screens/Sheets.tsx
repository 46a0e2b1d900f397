import { anySheetShown, visibleSheets } from "../state/sheets";
import { ClientDownloadSheet, ClientInstallSheet, MoveClientSheet, VerifyFilesSheet } from "./ClientSheets";
import { usePageState } from "./context";
import { GameCopiesSheet } from "./GameCopiesSheet";
import { WindowDragStrip } from "./Header";
import { DevModeConfirm, SettingsSheet } from "./SettingsSheet";
import { UpdateOverlay } from "./UpdateOverlay";

/** Every sheet over the main screen; within a layer, later ones lie above earlier ones. */
export function Sheets() {
  const s = usePageState();
  const on = visibleSheets(s);
  const client = s.client;
  return (
    <>
      {on.settings && <SettingsSheet />}
      {on.devModeConfirm && <DevModeConfirm />}
      {on.clientInstall && client && (
        <ClientInstallSheet key={`${client.dir}\n${client.install.dir}\n${client.lost}`} client={client} />
      )}
      {on.gameCopies && <GameCopiesSheet forced={on.gameCopiesForced} />}
      {on.clientDownload && <ClientDownloadSheet />}
      {on.moveClient && <MoveClientSheet />}
      {on.verifyFiles && <VerifyFilesSheet />}
      {on.updater && <UpdateOverlay view={s.updater} />}
      {anySheetShown(on) && <WindowDragStrip />}
    </>
  );
}
