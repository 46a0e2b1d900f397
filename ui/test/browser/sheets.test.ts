import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { screenshot, signedInState, type Script } from "./harness";
import { usePageHarness } from "./setup";

const harness = usePageHarness();

const DEFAULT_DIR = "C:\\Users\\rider\\AppData\\Local\\KAVESK_MP";
const COPIES = [
  { active: false, path: "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Red Dead Redemption 2", s3: false },
  { active: true, path: "D:\\Games\\Red Dead Redemption 2", s3: true },
];

const base: Script = {
  app_get_state: { reply: signedInState },
  window_minimize: { reply: null },
  game_detect: { reply: { copies: COPIES, downloadBytes: 128_431_224_311, ok: true } },
};

const noGame = (extra: Script = {}): Script => ({
  ...base,
  app_get_state: { reply: { ...signedInState, gameFound: false, gamePath: null } },
  ...extra,
});

const sheet = (page: Page) => page.getByRole("dialog");
const sheetTitle = (page: Page) => sheet(page).locator(".sheet-title").textContent();

describe("game copies", () => {
  it("asks for a copy when the game is missing and uses the one chosen", async () => {
    const { page, native } = await harness.open(
      noGame({ game_use: { reply: { gamePath: COPIES[0]!.path, ok: true } } }),
    );
    await page.getByText("Выберите копию для запуска.").waitFor();
    expect(await sheetTitle(page)).toBe("Копии Red Dead Redemption 2");
    expect(await sheet(page).getByRole("button", { name: "Закрыть" }).count()).toBe(0);
    const radios = page.getByRole("radiogroup", { name: "Установленные копии" }).getByRole("radio");
    expect(await radios.count()).toBe(2);
    expect(await radios.nth(1).isChecked()).toBe(true);
    expect(await page.locator(".copy-detail").allTextContents()).toEqual(["Скачано через лаунчер · Используется"]);
    expect(await page.getByRole("button", { name: "Использовать" }).count()).toBe(0);
    await screenshot(page, "copies-found");

    await page.getByText("Program Files (x86)").click();
    await page.getByRole("button", { name: "Использовать" }).click();
    await page.getByText("Расположение игры сохранено").waitFor();
    expect(await native.calls("game_use")).toEqual([{ cmd: "game_use", args: { dir: COPIES[0]!.path } }]);
    expect(await page.getByRole("dialog").count()).toBe(0);
  });

  it("downloads the game with progress, retries, pauses and offers to continue after a restart", async () => {
    const { page, native } = await harness.open(
      noGame({
        game_detect: { reply: { copies: [], downloadBytes: 128_431_224_311, ok: true } },
        game_pick_download_dir: { reply: { dir: "E:\\Games\\RDR2", ok: true } },
        game_download: { hold: true },
        game_pause_download: { reply: { ok: true } },
      }),
    );
    await page.getByText("Укажите RDR2.exe установленной игры или скачайте игру бесплатно.").waitFor();
    await screenshot(page, "copies-none");

    await page.getByRole("button", { name: "Скачать бесплатно" }).click();
    await page.getByText("Лаунчер установит отдельную копию игры.").waitFor();
    expect(await sheetTitle(page)).toBe("Загрузка Red Dead Redemption 2");
    expect(await page.getByText("Объём загрузки 128,4 ГБ.").count()).toBe(1);
    await screenshot(page, "download-ready");

    await page.getByRole("button", { name: "Скачать бесплатно" }).click();
    await page.getByText("Проверяем файлы и свободное место…").waitFor();
    expect(await native.calls("game_download")).toEqual([{ cmd: "game_download", args: { dir: "E:\\Games\\RDR2" } }]);
    expect(await page.evaluate(() => localStorage.getItem("kavesk.game-download"))).toBe(
      '{"dir":"E:\\\\Games\\\\RDR2"}',
    );

    await native.emit("game:download:progress", {
      bytesPerSecond: 24_600_000,
      downloaded: 41_200_000_000,
      retrying: false,
      total: 128_431_224_311,
    });
    await page.getByText("Скачиваем файлы игры").waitFor();
    const bar = page.getByRole("progressbar", { name: "Загрузка игры" });
    expect(await bar.getAttribute("aria-valuenow")).toBe("32");
    expect(await page.locator(".download-speed").textContent()).toBe("24,6 МБ/с · Осталось ≈ 1 ч 0 мин");
    expect(await page.getByText("41,2 из 128,4 ГБ").count()).toBe(1);
    await screenshot(page, "download-progress");

    await native.emit("game:download:progress", {
      bytesPerSecond: 0,
      downloaded: 41_300_000_000,
      retrying: true,
      total: 128_431_224_311,
    });
    await page.getByText("Связь прервалась. Переподключаемся…").waitFor();
    await screenshot(page, "download-retrying");

    await sheet(page).getByRole("button", { name: "Свернуть" }).click();
    await expect.poll(async () => (await native.calls("window_minimize")).length).toBe(1);

    await page.getByRole("button", { name: "Пауза" }).click();
    await page.getByText("Ставим загрузку на паузу…").waitFor();
    await native.settle("game_download", {
      reply: { downloaded: 41_400_000_000, error: null, ok: false, paused: true, total: 128_431_224_311 },
    });
    await page.getByText("Загрузка на паузе. Файлы сохранены.").waitFor();
    expect(await bar.getAttribute("aria-valuenow")).toBe("32");
    expect(await page.locator(".download-speed").count()).toBe(0);
    expect(await page.getByRole("button", { name: "Продолжить" }).count()).toBe(1);
    await screenshot(page, "download-paused");

    await page.reload();
    await page.getByRole("button", { name: "Продолжить загрузку" }).click();
    await page.getByText("Загрузка продолжится с сохранённого места.").waitFor();
    expect(await page.getByText("E:\\Games\\RDR2").count()).toBe(1);
  });

  it("shows a failed download inline and keeps the folder for the next try", async () => {
    const { page, native } = await harness.open(
      noGame({
        game_pick_download_dir: { reply: { dir: "E:\\Games\\RDR2", ok: true } },
        game_download: {
          reply: {
            downloaded: 0,
            error: "Недостаточно места. Нужно 128,4 ГБ, свободно 20,1 ГБ",
            ok: false,
            paused: false,
            total: 0,
          },
        },
      }),
    );
    await page.getByRole("button", { name: "Скачать бесплатно" }).click();
    await page.getByRole("button", { name: "Скачать бесплатно" }).click();
    await page.getByRole("alert").filter({ hasText: "Недостаточно места" }).waitFor();
    expect(await page.getByRole("button", { name: "Продолжить" }).count()).toBe(1);
    await page.getByRole("button", { name: "К списку копий" }).click();
    await page.getByRole("button", { name: "Продолжить загрузку" }).waitFor();
    expect((await native.calls("game_download")).length).toBe(1);
  });

  it("closes from the settings with its button or Escape, and the settings come back", async () => {
    const { page } = await harness.open(base);
    await page.getByRole("button", { name: "Настройки" }).click();
    await page.getByRole("button", { name: "Управлять" }).click();
    await page.getByText("Выберите копию для запуска.").waitFor();
    expect(await page.getByRole("dialog").count()).toBe(1);
    await sheet(page).getByRole("button", { name: "Закрыть" }).click();
    await page.getByRole("dialog", { name: "Настройки" }).waitFor();

    await page.getByRole("button", { name: "Управлять" }).click();
    await page.getByText("Выберите копию для запуска.").waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("dialog", { name: "Настройки" }).waitFor();
    expect(await page.getByRole("dialog").count()).toBe(1);
  });
});

describe("client sheets", () => {
  const missingClient = {
    dir: DEFAULT_DIR,
    found: false,
    install: { dir: DEFAULT_DIR, existing: false, free: 1.5 * 2 ** 30 },
    lost: false,
  };

  it("installs a missing client with its percent, then gives way", async () => {
    const { page, native } = await harness.open({
      ...base,
      app_get_state: { reply: { ...signedInState, client: missingClient } },
      client_set_dir: { reply: { ok: true } },
      redm_download: { hold: true },
    });
    await page.getByText("Чтобы играть, нужен KAVESK_MP. Выберите, куда его установить.").waitFor();
    expect(await page.locator(".path-note").textContent()).toBe("Свободно 1,5 ГБ");
    await screenshot(page, "client-missing");

    await page.getByRole("button", { name: "УСТАНОВИТЬ" }).click();
    await page.getByText("Загружаем мультиплеер. Можно свернуть лаунчер, но не закрывайте его.").waitFor();
    await native.emit("redm:download:progress", 42);
    await page.getByText("42%").waitFor();
    await screenshot(page, "client-installing");

    await native.answer("app_get_state", { reply: signedInState });
    await native.settle("redm_download", { reply: { ok: true, replaced: 0 } });
    await page.getByText("KAVESK_MP успешно установлен").waitFor();
    expect(await page.getByRole("dialog").count()).toBe(0);
    expect(await native.calls("client_set_dir")).toEqual([{ cmd: "client_set_dir", args: { dir: DEFAULT_DIR } }]);
  });

  it("offers to connect a client already in the folder", async () => {
    const { page } = await harness.open({
      ...base,
      app_get_state: {
        reply: {
          ...signedInState,
          client: { ...missingClient, install: { dir: "E:\\KAVESK_MP", existing: true, free: null } },
        },
      },
    });
    await page.getByText("В этой папке уже есть KAVESK_MP. Лаунчер подключит его и проверит файлы.").waitFor();
    expect(await page.getByRole("button", { name: "ПОДКЛЮЧИТЬ" }).count()).toBe(1);
    expect(await page.locator(".path-note").count()).toBe(0);
    await screenshot(page, "client-installed-in-folder");
  });

  it("asks for a missing drive and retries with a fresh state", async () => {
    const { page, native } = await harness.open({
      ...base,
      app_get_state: { reply: { ...signedInState, client: { ...missingClient, dir: "F:\\KAVESK_MP", lost: true } } },
    });
    await page.getByText("Диск недоступен").waitFor();
    await screenshot(page, "client-drive-missing");
    await native.answer("app_get_state", { reply: signedInState });
    await page.getByRole("button", { name: "ПОВТОРИТЬ" }).click();
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
  });

  it("moves the client from the settings with progress", async () => {
    const { page, native } = await harness.open({
      ...base,
      client_pick_dir: { reply: { dir: "E:\\Games\\KAVESK_MP", existing: false, free: null, ok: true } },
      client_move: { hold: true },
    });
    await page.getByRole("button", { name: "Настройки" }).click();
    await page.getByRole("button", { name: "Выбрать" }).click();
    await page.getByText("Перенос KAVESK_MP").waitFor();
    expect(await page.locator(".path-note").allTextContents()).toEqual(["Сейчас", "Новая папка. "]);
    await screenshot(page, "client-move-confirm");

    await page.getByRole("button", { name: "ПЕРЕНЕСТИ" }).click();
    await page.getByText("Переносим файлы…").waitFor();
    await native.emit("client:move:progress", 63);
    await page.getByText("63%").waitFor();
    await screenshot(page, "client-moving");

    await native.settle("client_move", { reply: { cleaned: false, ok: true } });
    await page.getByText("KAVESK_MP перенесён, но старую папку удалить не удалось").waitFor();
    expect(await native.calls("client_move")).toEqual([{ cmd: "client_move", args: { dir: "E:\\Games\\KAVESK_MP" } }]);
    expect(await page.getByText("Переносим файлы…").count()).toBe(0);
  });

  it("verifies the client's files, then fetches the broken ones", async () => {
    const { page, native } = await harness.open({ ...base, redm_verify: { hold: true } });
    await page.getByRole("button", { name: "Настройки" }).click();
    await page.getByRole("button", { name: "Проверить" }).click();
    await page.getByText("Сверяем файлы KAVESK_MP. Это может занять несколько минут.").waitFor();
    expect(await page.getByRole("button", { name: "Проверить" }).isDisabled()).toBe(true);
    await native.emit("redm:download:progress", 12);
    await page.getByText("Загружаем отсутствующие и повреждённые файлы.").waitFor();
    await screenshot(page, "client-verifying");
    await native.settle("redm_verify", { reply: { ok: true, replaced: 4 } });
    await page.getByText("Восстановлено файлов: 4").waitFor();
  });
});

describe("a page loaded while the launcher works", () => {
  const settingsTitle = (page: Page) => page.locator(".settings-sheet .sheet-title");

  it("shows a move it takes over with its target's free space, and ends it on the settings", async () => {
    const move = { id: 3, work: "clientMove", args: { dir: "E:\\Games\\KAVESK_MP", free: 2 * 2 ** 30 }, events: {} };
    const { page, native } = await harness.open({
      ...base,
      app_get_state: { reply: { ...signedInState, running: [{ ...move, events: { "client:move:progress": 40 } }] } },
      work_taken: { reply: null },
    });
    await page.getByText("Переносим файлы…").waitFor();
    expect(await page.locator(".path-note").allTextContents()).toEqual(["Сейчас", "Новая папка. Свободно 2,0 ГБ"]);
    await screenshot(page, "client-move-taken-over");

    await native.emit("work:ended", { ...move, reply: { cleaned: true, ok: true } });
    await page.getByText("Расположение KAVESK_MP изменено").waitFor();
    await expect.poll(() => settingsTitle(page).count()).toBe(1);
    expect(await page.getByText("Переносим файлы…").count()).toBe(0);
  });

  it("ends a verification it takes over on the settings", async () => {
    const verify = { id: 4, work: "clientVerify", args: {}, events: { "redm:download:progress": 12 } };
    const { page, native } = await harness.open({
      ...base,
      app_get_state: { reply: { ...signedInState, running: [verify] } },
      work_taken: { reply: null },
    });
    await page.getByText("Загружаем отсутствующие и повреждённые файлы.").waitFor();
    await native.emit("work:ended", { ...verify, reply: { ok: true, replaced: 4 } });
    await page.getByText("Восстановлено файлов: 4").waitFor();
    await expect.poll(() => settingsTitle(page).count()).toBe(1);
  });

  it("shows the end that reached the page before it, and says when it has been shown", async () => {
    const { page, native } = await harness.open({
      ...base,
      app_get_state: {
        reply: {
          ...signedInState,
          running: [],
          ended: [{ id: 5, work: "clientInstall", args: {}, events: {}, reply: { ok: true, replaced: 9 } }],
        },
      },
      work_taken: { reply: null },
    });
    await page.getByText("KAVESK_MP успешно установлен").waitFor();
    await expect.poll(() => native.calls("work_taken")).toEqual([{ cmd: "work_taken", args: { id: 5 } }]);
  });
});
