import { describe, expect, it } from "vitest";
import { DOWNLOAD_FOLDER_KEY } from "../../src/state/downloadFolder";
import {
  copiesStatus,
  copyDetail,
  createGameCopies,
  downloadView,
  selectedInactive,
  type CopiesState,
} from "../../src/state/gameCopies";
import { flush } from "./fakeBridge";
import { memoryStorage, scripted } from "./scripted";

const NBSP = "\u00a0";
const COPIES = [
  { path: "C:\\Steam\\RDR2", active: false, s3: false },
  { path: "D:\\KAVESK\\RDR2", active: true, s3: true },
];

function sheet(replies: Parameters<typeof scripted>[0] = {}, stored?: string) {
  const native = scripted({ "game:detect": { ok: true, copies: COPIES, downloadBytes: 120e9 }, ...replies });
  const storage = memoryStorage(stored === undefined ? {} : { [DOWNLOAD_FOLDER_KEY]: JSON.stringify({ dir: stored }) });
  const toasts: [string, string][] = [];
  const chosen: unknown[] = [];
  const progress = new Set<(p: unknown) => void>();
  const copies = createGameCopies({
    call: native.call,
    listen: (event, handler) => {
      expect(event).toBe("game:download:progress");
      progress.add(handler);
      return () => progress.delete(handler);
    },
    toast: (kind, text) => toasts.push([kind, text]),
    gameChosen: (p) => chosen.push(p),
    storage,
  });
  const emit = (p: unknown) => progress.forEach((h) => h(p));
  return {
    ...native,
    copies,
    storage,
    toasts,
    chosen,
    emit,
    listeners: () => progress.size,
    s: () => copies.store.get(),
  };
}

const storedDir = (storage: ReturnType<typeof memoryStorage>) => storage.data.get(DOWNLOAD_FOLDER_KEY);

describe("finding the copies", () => {
  it("lists the copies, selects the active one and keeps the download size", async () => {
    const t = sheet();
    expect(copiesStatus(t.s())).toBe("Ищем установленные копии…");
    t.copies.open();
    await flush();
    expect(t.s()).toMatchObject({ copies: COPIES, selected: "D:\\KAVESK\\RDR2", downloadBytes: 120e9 });
    expect(copiesStatus(t.s())).toBe("Выберите копию для запуска.");
    expect(COPIES.map(copyDetail)).toEqual(["", "Скачано через лаунчер · Используется"]);
  });

  it.each([
    ["a failed call", new Error("Command game_detect not found")],
    ["a refused reply", { ok: false, error: "нет" }],
  ])("reads %s as no copies", async (_, reply) => {
    const t = sheet({ "game:detect": reply });
    t.copies.open();
    await flush();
    expect(t.s()).toMatchObject({ copies: [], selected: null, downloadBytes: 0 });
    expect(copiesStatus(t.s())).toBe("Укажите RDR2.exe установленной игры или скачайте игру бесплатно.");
  });

  it("selects the first copy when none is active, and ignores a reply that comes after closing", async () => {
    const t = sheet({ "game:detect": "hold" });
    const close = t.copies.open();
    close();
    await t.settle("game:detect", { ok: true, copies: COPIES, downloadBytes: 1 });
    expect(t.s().copies).toBeNull();
    expect(t.listeners()).toBe(0);

    const u = sheet({ "game:detect": { ok: true, copies: [COPIES[0]], downloadBytes: 1 } });
    u.copies.open();
    await flush();
    expect(u.s().selected).toBe("C:\\Steam\\RDR2");
    expect(selectedInactive(u.s())).toBe(true);
  });
});

describe("choosing a copy", () => {
  it.each([
    ["use", (t: ReturnType<typeof sheet>) => t.copies.use(), "game:use"],
    ["locate", (t: ReturnType<typeof sheet>) => t.copies.locate(), "game:locate"],
  ])("%s hands the saved path to the page", async (_, press, action) => {
    const t = sheet({ [action]: { ok: true, gamePath: "C:\\Steam\\RDR2" } });
    t.copies.open();
    await flush();
    t.copies.select("C:\\Steam\\RDR2");
    await press(t);
    expect(t.chosen).toEqual(["C:\\Steam\\RDR2"]);
    expect(t.calls.at(-1)).toEqual({ action, value: action === "game:use" ? "C:\\Steam\\RDR2" : undefined });
  });

  it.each([
    [
      { ok: false, error: "Выберите RDR2.exe в папке Red Dead Redemption 2" },
      [["err", "Выберите RDR2.exe в папке Red Dead Redemption 2"]],
    ],
    [{ ok: false, canceled: true }, []],
    [new Error("channel closed"), [["err", "Не удалось сохранить расположение игры"]]],
  ])("a locate answered %j shows %j and keeps the sheet", async (reply, toasts) => {
    const t = sheet({ "game:locate": reply });
    await t.copies.locate();
    expect(t.chosen).toEqual([]);
    expect(t.toasts).toEqual(toasts);
    expect(t.s().busy).toBe(false);
  });

  it("ignores every button while one call runs", async () => {
    const t = sheet({ "game:locate": "hold", "game:use": { ok: true } });
    t.copies.open();
    await flush();
    const first = t.copies.locate();
    expect(t.s().busy).toBe(true);
    await t.copies.use();
    await t.copies.downloadButton();
    t.copies.select("C:\\Steam\\RDR2");
    expect(t.actions()).toEqual(["game:detect", "game:locate"]);
    expect(t.s().selected).toBe("D:\\KAVESK\\RDR2");
    await t.settle("game:locate", { ok: false, canceled: true });
    await first;
    expect(t.s().busy).toBe(false);
  });
});

describe("picking a download folder", () => {
  it.each([
    ["the stored folder", "E:\\RDR2", true, "Загрузка продолжится с сохранённого места."],
    ["another folder", "F:\\Games", false, "Лаунчер установит отдельную копию игры."],
  ])("%s opens the download view", async (_, dir, resumable, status) => {
    const t = sheet({ "game:pickDownloadDir": { ok: true, dir } }, "E:\\RDR2");
    await t.copies.pickFolder();
    expect(t.s()).toMatchObject({ folder: dir, resumable, downloadView: true, phase: "idle" });
    expect(downloadView(t.s()).status).toBe(status);
  });

  it("offers to continue a stored download and goes straight to its view", async () => {
    const t = sheet({}, "E:\\RDR2");
    expect(t.s()).toMatchObject({ folder: "E:\\RDR2", resumable: true });
    await t.copies.downloadButton();
    expect(t.s().downloadView).toBe(true);
    expect(t.actions()).toEqual([]);
  });

  it.each([
    [{ ok: false, error: "Папка недоступна" }, [["err", "Папка недоступна"]]],
    [{ ok: false, canceled: true }, []],
    [new Error("channel closed"), [["err", "Не удалось выбрать папку для загрузки"]]],
  ])("a pick answered %j stays in the copies view", async (reply, toasts) => {
    const t = sheet({ "game:pickDownloadDir": reply });
    await t.copies.downloadButton();
    expect(t.s()).toMatchObject({ downloadView: false, folder: null });
    expect(t.toasts).toEqual(toasts);
  });
});

describe("the game download", () => {
  async function downloading(stored?: string) {
    const t = sheet({ "game:pickDownloadDir": { ok: true, dir: "E:\\RDR2" }, "game:download": "hold" }, stored);
    t.copies.open();
    await flush();
    await t.copies.downloadButton();
    const run = t.copies.start();
    return { ...t, run };
  }

  it("remembers the folder while it runs and follows the progress events", async () => {
    const t = await downloading();
    expect(storedDir(t.storage)).toBe('{"dir":"E:\\\\RDR2"}');
    expect(t.s().phase).toBe("active");
    expect(downloadView(t.s()).status).toBe("Проверяем файлы и свободное место…");

    t.emit({ downloaded: 30e9, total: 120e9, bytesPerSecond: 25e6, retrying: false });
    expect(downloadView(t.s())).toEqual({
      status: "Скачиваем файлы игры",
      running: true,
      bar: { label: "30,0 из 120,0 ГБ", percent: 25 },
      speedLine: "25 МБ/с · Осталось ≈ 1 ч 0 мин",
      sizeNote: null,
    });

    t.emit({ downloaded: 31e9, total: 120e9, bytesPerSecond: 0, retrying: true });
    expect(downloadView(t.s())).toMatchObject({ status: "Связь прервалась. Переподключаемся…", speedLine: "0 Б/с" });
  });

  it("pauses, shows the reply's numbers and continues from there", async () => {
    const t = await downloading();
    t.emit({ downloaded: 30e9, total: 120e9, bytesPerSecond: 25e6, retrying: false });
    t.replies["game:pauseDownload"] = { ok: true };
    await t.copies.pause();
    expect(t.s().phase).toBe("pausing");
    expect(downloadView(t.s())).toMatchObject({ status: "Ставим загрузку на паузу…", speedLine: "0 Б/с" });

    await t.settle("game:download", { ok: false, paused: true, error: null, downloaded: 31e9, total: 120e9 });
    await t.run;
    expect(t.s().phase).toBe("paused");
    expect(downloadView(t.s())).toMatchObject({
      status: "Загрузка на паузе. Файлы сохранены.",
      running: false,
      bar: { label: "31,0 из 120,0 ГБ", percent: 25 },
      speedLine: null,
    });
    expect(storedDir(t.storage)).toBeDefined();

    const again = t.copies.start();
    expect(t.s().phase).toBe("active");
    expect(t.calls.filter((c) => c.action === "game:download").map((c) => c.value)).toEqual(["E:\\RDR2", "E:\\RDR2"]);
    await t.settle("game:download", { ok: true, gamePath: "E:\\RDR2" });
    await again;
  });

  it("lists the finished copy, selects it and forgets the folder", async () => {
    const t = await downloading("E:\\RDR2");
    await t.settle("game:download", { ok: true, gamePath: "E:\\RDR2" });
    await t.run;
    expect(storedDir(t.storage)).toBeUndefined();
    expect(t.s()).toMatchObject({ folder: null, downloadView: false, phase: "idle", selected: "E:\\RDR2" });
    expect(t.s().copies).toEqual([...COPIES, { path: "E:\\RDR2", active: false, s3: true }]);
    expect(copiesStatus(t.s())).toBe("Игра скачана. Выберите копию для запуска.");
    expect(selectedInactive(t.s())).toBe(true);
  });

  it("does not list a finished copy twice", async () => {
    const t = await downloading();
    await t.settle("game:download", { ok: true, gamePath: "D:\\KAVESK\\RDR2" });
    await t.run;
    expect(t.s().copies).toEqual(COPIES);
  });

  it.each([
    [
      {
        ok: false,
        paused: false,
        error: "Недостаточно места. Нужно 90,0 ГБ, свободно 12,0 ГБ",
        downloaded: 30e9,
        total: 120e9,
      },
      "Недостаточно места. Нужно 90,0 ГБ, свободно 12,0 ГБ",
    ],
    [{ ok: false, error: "Загрузка игры уже идёт" }, "Загрузка игры уже идёт"],
    [new Error("invalid args"), "Загрузка прервалась. Нажмите «Продолжить»"],
  ])("a download ended by %j shows the error inline and can be continued", async (reply, text) => {
    const t = await downloading();
    await t.settle("game:download", reply);
    await t.run;
    expect(t.s()).toMatchObject({ phase: "idle", error: text, resumable: true, folder: "E:\\RDR2" });
    expect(downloadView(t.s()).status).toBe("Загрузка продолжится с сохранённого места.");
    expect(storedDir(t.storage)).toBeDefined();
    expect(t.toasts).toEqual([]);
  });

  it("goes back to running when the pause call fails, and ignores a second start meanwhile", async () => {
    const t = await downloading();
    t.replies["game:pauseDownload"] = new Error("bridge gone");
    await t.copies.pause();
    expect(t.s().phase).toBe("active");
    expect(t.toasts).toEqual([["err", "Не удалось поставить загрузку на паузу"]]);
    await t.copies.start();
    expect(t.calls.filter((c) => c.action === "game:download")).toHaveLength(1);
  });

  it("stays ended when the download finished before a failed pause call came back", async () => {
    const t = await downloading();
    t.replies["game:pauseDownload"] = "hold";
    const pausing = t.copies.pause();
    await t.settle("game:download", { ok: true, gamePath: "E:\\RDR2" });
    await t.settle("game:pauseDownload", new Error("bridge gone"));
    await pausing;
    expect(t.s().phase).toBe("idle");
  });

  it("goes back to the list with the stored folder", async () => {
    const t = sheet({ "game:pickDownloadDir": { ok: true, dir: "F:\\Other" } }, "E:\\RDR2");
    await t.copies.pickFolder();
    t.copies.backToList();
    expect(t.s()).toMatchObject({ downloadView: false, folder: "E:\\RDR2", resumable: true });
  });
});

describe("the download view before any progress", () => {
  const base: CopiesState = {
    copies: [],
    selected: null,
    busy: false,
    downloadBytes: 0,
    folder: "E:\\RDR2",
    resumable: false,
    downloadView: true,
    justDownloaded: false,
    progress: null,
    phase: "idle",
    error: null,
  };

  it.each([
    [{ downloadBytes: 128_431_224_311 }, "Объём загрузки 128,4 ГБ."],
    [{ downloadBytes: 1_500_000_000_000 }, `Объём загрузки 1${NBSP}500,0 ГБ.`],
    [{ downloadBytes: 0 }, null],
  ])("%j gives the size note %j", (change, note) => {
    expect(downloadView({ ...base, ...change })).toMatchObject({ bar: null, sizeNote: note });
  });

  it("reads a download at its total as finishing", () => {
    const progress = { downloaded: 5, total: 5, bytesPerSecond: 1, retrying: false };
    expect(downloadView({ ...base, phase: "active", progress }).status).toBe("Завершаем установку…");
  });
});
