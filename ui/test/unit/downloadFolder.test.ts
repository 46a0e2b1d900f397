import { describe, expect, it } from "vitest";
import {
  DOWNLOAD_FOLDER_KEY,
  forgetDownloadFolder,
  readDownloadFolder,
  storeDownloadFolder,
  type FolderStorage,
} from "../../src/state/downloadFolder";
import { memoryStorage } from "./scripted";

const broken: FolderStorage = {
  getItem: () => {
    throw new Error("SecurityError");
  },
  setItem: () => {
    throw new Error("QuotaExceededError");
  },
  removeItem: () => {
    throw new Error("SecurityError");
  },
};

describe("the stored download folder", () => {
  it("keeps the folder as a JSON object and forgets it", () => {
    const storage = memoryStorage();
    storeDownloadFolder("D:\\Games\\RDR2", storage);
    expect(storage.data.get(DOWNLOAD_FOLDER_KEY)).toBe('{"dir":"D:\\\\Games\\\\RDR2"}');
    expect(readDownloadFolder(storage)).toBe("D:\\Games\\RDR2");
    forgetDownloadFolder(storage);
    expect(readDownloadFolder(storage)).toBeNull();
  });

  it.each([
    ["missing", undefined],
    ["not JSON", "D:\\Games"],
    ["a bare text", '"D:\\\\Games"'],
    ["an array", '["D:\\\\Games"]'],
    ["null", "null"],
    ["dir not a text", '{"dir":42}'],
    ["no dir", '{"folder":"D:\\\\Games"}'],
  ])("ignores a stored value that is %s", (_, text) => {
    const storage = memoryStorage(text === undefined ? {} : { [DOWNLOAD_FOLDER_KEY]: text });
    expect(readDownloadFolder(storage)).toBeNull();
  });

  it("treats a storage that refuses every access as empty and never throws", () => {
    expect(readDownloadFolder(broken)).toBeNull();
    expect(() => storeDownloadFolder("D:\\Games", broken)).not.toThrow();
    expect(() => forgetDownloadFolder(broken)).not.toThrow();
  });
});
