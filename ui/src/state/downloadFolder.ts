/** The folder of an unfinished game download: the one value the page keeps across restarts. */

export const DOWNLOAD_FOLDER_KEY = "kavesk.game-download";

export type FolderStorage = Pick<Storage, "getItem" | "setItem" | "removeItem">;

function localStore(): FolderStorage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    // A storage the web view refuses to open is treated like an empty one.
    return null;
  }
}

export function readDownloadFolder(storage: FolderStorage | null = localStore()): string | null {
  try {
    const text = storage?.getItem(DOWNLOAD_FOLDER_KEY);
    if (text == null) return null;
    const value: unknown = JSON.parse(text);
    if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
    const dir = (value as { dir?: unknown }).dir;
    return typeof dir === "string" && dir !== "" ? dir : null;
  } catch {
    return null;
  }
}

export function storeDownloadFolder(dir: string, storage: FolderStorage | null = localStore()): void {
  try {
    storage?.setItem(DOWNLOAD_FOLDER_KEY, JSON.stringify({ dir }));
  } catch {
    // Losing the note only means the next visit offers a fresh download instead of "continue".
  }
}

export function forgetDownloadFolder(storage: FolderStorage | null = localStore()): void {
  try {
    storage?.removeItem(DOWNLOAD_FOLDER_KEY);
  } catch {
    // Same as above: nothing the player can act on.
  }
}
