import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { signedInState, signedOutState, type Native, type Script } from "./harness";
import { usePageHarness } from "./setup";

const harness = usePageHarness();

const DEFAULT_DIR = "/home/rider/.local/share/KAVESK_MP";
const missingClient = {
  dir: DEFAULT_DIR,
  found: false,
  install: { dir: DEFAULT_DIR, existing: false, free: null },
  lost: false,
};

const base: Script = {
  app_get_state: { reply: signedInState },
  window_minimize: { reply: null },
  window_close: { reply: null },
  game_detect: { reply: { copies: [], downloadBytes: 1_000, ok: true } },
  settings_set_dev_mode: { reply: { ok: true } },
};

const header = (page: Page) => page.locator("header.header");

async function openSettings(page: Page) {
  await header(page).getByRole("button", { name: "Настройки" }).click();
  await page.getByRole("dialog", { name: "Настройки" }).waitFor();
}

/** The elements (and their ::before and ::after) whose shadows or filters ask for a blur, by class. */
function blurredElements(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    // "rgba(0, 0, 0, 0.07) 0px 18px 0px 5px, …": the third length of each shadow is its blur.
    const shadowBlurs = (value: string) =>
      value === "none"
        ? []
        : value
            .replace(/\([^)]*\)/g, "")
            .split(",")
            .map((layer) => layer.match(/-?[\d.]+px/g)?.[2] ?? "0px");
    const asksForBlur = (style: CSSStyleDeclaration) =>
      [style.boxShadow, style.textShadow].some((v) => shadowBlurs(v).some((b) => parseFloat(b) !== 0)) ||
      [style.filter, style.backdropFilter].some((v) => /blur|drop-shadow/.test(v));
    const found: string[] = [];
    for (const element of document.querySelectorAll("*")) {
      for (const pseudo of [null, "::before", "::after"]) {
        if (asksForBlur(getComputedStyle(element, pseudo))) {
          found.push(`${element.tagName.toLowerCase()}.${[...element.classList].join(".")}${pseudo ?? ""}`);
        }
      }
    }
    return found;
  });
}

interface SheetCase {
  name: string;
  script: Script;
  /** Puts the sheet up once the page has loaded; resolves when the dialog titled `title` shows. */
  bringUp?: (page: Page, native: Native) => Promise<void>;
  title: string;
  role?: "dialog" | "alertdialog";
}

const SHEETS: SheetCase[] = [
  {
    name: "client install",
    script: { ...base, app_get_state: { reply: { ...signedInState, client: missingClient } } },
    title: "Установка KAVESK_MP",
  },
  {
    name: "client download",
    script: {
      ...base,
      app_get_state: { reply: { ...signedInState, client: missingClient } },
      client_set_dir: { reply: { ok: true } },
      redm_download: { hold: true },
    },
    bringUp: async (page) => {
      await page.getByRole("button", { name: "УСТАНОВИТЬ" }).click();
      await page.getByText("Загружаем мультиплеер. Можно свернуть лаунчер, но не закрывайте его.").waitFor();
    },
    title: "Установка KAVESK_MP",
  },
  {
    name: "game copies (forced)",
    script: { ...base, app_get_state: { reply: { ...signedInState, gameFound: false, gamePath: null } } },
    title: "Копии Red Dead Redemption 2",
  },
  { name: "settings", script: base, bringUp: openSettings, title: "Настройки" },
  {
    name: "dev mode question",
    script: base,
    bringUp: async (page) => {
      await openSettings(page);
      await page.getByRole("switch", { name: "Отключить Rockstar Launcher" }).click();
    },
    title: "Подтверждение",
    role: "alertdialog",
  },
  {
    name: "client move",
    script: { ...base, client_pick_dir: { reply: { dir: "/mnt/KAVESK_MP", existing: false, free: null, ok: true } } },
    bringUp: async (page) => {
      await openSettings(page);
      await page.getByRole("button", { name: "Выбрать" }).click();
    },
    title: "Перенос KAVESK_MP",
  },
  {
    name: "file verification",
    script: { ...base, redm_verify: { hold: true } },
    bringUp: async (page) => {
      await openSettings(page);
      await page.getByRole("button", { name: "Проверить" }).click();
    },
    title: "Проверка файлов",
  },
  {
    name: "updater overlay, signed out",
    script: { ...base, app_get_state: { reply: signedOutState } },
    bringUp: (_page, native) => native.emit("update:available", { version: "2.2.0" }),
    title: "Доступно обновление",
  },
];

describe("the window's own controls", () => {
  it.each(SHEETS)("stay clickable above the $name sheet, with the header band still a drag region", async (c) => {
    const { page, native } = await harness.open(c.script);
    await c.bringUp?.(page, native);
    const dialog = page.getByRole(c.role ?? "dialog", { name: c.title });
    await dialog.waitFor();

    // A click lands only on the element that is on top at that point: a covered button fails here.
    await header(page).getByRole("button", { name: "Свернуть" }).click();
    await header(page).getByRole("button", { name: "Закрыть" }).click();
    expect((await native.calls()).filter((x) => x.cmd.startsWith("window_")).map((x) => x.cmd)).toEqual([
      "window_minimize",
      "window_close",
    ]);

    // A press on the dimmed header band starts a window drag, not a click on what lies beneath.
    const onBand = await page.evaluate(() => {
      const hit = document.elementFromPoint(300, 20);
      return hit?.closest("[data-drag-region]") !== null && hit?.closest("[data-no-drag], button") === null;
    });
    expect(onBand).toBe(true);
    expect(await dialog.isVisible()).toBe(true);
  });

  it("leaves Escape and the sheets' own buttons working", async () => {
    const { page } = await harness.open(base);
    await openSettings(page);
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);

    await openSettings(page);
    await page.getByRole("dialog", { name: "Настройки" }).getByRole("button", { name: "Закрыть" }).click();
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
    // With no sheet up the header itself is the drag region and its own buttons work as before.
    expect(await page.locator(".window-drag-strip").count()).toBe(0);
    await openSettings(page);
  });
});

/**
 * What the sheet's opening animation changes, and what the sheet and the overlay around it ask to keep
 * a layer for. Read once the animation has ended: that is when a web view folds the layers of an
 * animation back into the page's own unless they are asked to stay.
 */
function sheetLayers(page: Page, title: string) {
  return page.evaluate((title) => {
    const sheet = [...document.querySelectorAll<HTMLElement>("[role=dialog], [role=alertdialog]")].find(
      (d) => d.querySelector("h2")?.textContent === title,
    );
    const overlay = sheet?.closest<HTMLElement>(".overlay");
    if (!sheet || !overlay) return null;
    const name = getComputedStyle(sheet).animationName;
    const keyframes = [...document.styleSheets]
      .flatMap((sheet) => [...sheet.cssRules])
      .find((rule): rule is CSSKeyframesRule => rule instanceof CSSKeyframesRule && rule.name === name);
    const animated = new Set<string>();
    for (const frame of keyframes ? [...keyframes.cssRules] : []) {
      const style = (frame as CSSKeyframeRule).style;
      for (let i = 0; i < style.length; i++) animated.add(style[i]!);
    }
    const willChange = (e: HTMLElement) =>
      getComputedStyle(e)
        .willChange.split(",")
        .map((v) => v.trim());
    return {
      animated: [...animated].sort(),
      running: sheet.getAnimations().length,
      sheet: willChange(sheet),
      overlay: willChange(overlay),
    };
  }, title);
}

// A sheet's scroll area has a layer of its own for as long as it is up. Were the sheet's and the
// overlay's layers dropped when the opening animation ends, the page's layer would have to be drawn
// again with them in it, and until it is the scroll area's rows show on the screen as it was before
// the sheet (seen on the first opening of the settings, for a frame).
describe("sheet layers", () => {
  it.each(SHEETS)("the $name sheet and its overlay keep their layers after the opening", async (c) => {
    const { page, native } = await harness.open(c.script);
    await c.bringUp?.(page, native);
    await page.getByRole(c.role ?? "dialog", { name: c.title }).waitFor();
    await expect.poll(async () => (await sheetLayers(page, c.title))?.running).toBe(0);
    const layers = await sheetLayers(page, c.title);
    expect(layers?.animated).toEqual(["opacity", "transform"]);
    expect(layers?.sheet).toEqual(expect.arrayContaining(layers!.animated));
    expect(layers?.overlay).toContain("opacity");
  });
});

describe("Escape under a running operation", () => {
  it.each([
    {
      name: "file verification",
      script: { ...base, redm_verify: { hold: true } } as Script,
      start: (page: Page) => page.getByRole("button", { name: "Проверить" }).click(),
      sheet: "Проверка файлов",
      command: "redm_verify",
    },
    {
      name: "client move",
      script: {
        ...base,
        client_pick_dir: { reply: { dir: "/mnt/KAVESK_MP", existing: false, free: null, ok: true } },
        client_move: { hold: true },
      } as Script,
      start: async (page: Page) => {
        await page.getByRole("button", { name: "Выбрать" }).click();
        await page.getByRole("button", { name: "ПЕРЕНЕСТИ" }).click();
      },
      sheet: "Перенос KAVESK_MP",
      command: "client_move",
    },
  ])("leaves the settings sheet under a running $name", async (c) => {
    const { page, native } = await harness.open(c.script);
    await openSettings(page);
    await c.start(page);
    await page.getByRole("dialog", { name: c.sheet }).waitFor();
    await expect.poll(() => native.calls(c.command).then((x) => x.length)).toBe(1);
    await page.keyboard.press("Escape");
    await native.settle(c.command, { reply: { ok: true } });
    await expect.poll(() => page.getByRole("dialog", { name: c.sheet }).count()).toBe(0);
    expect(await page.getByRole("dialog", { name: "Настройки" }).isVisible()).toBe(true);
    // With nothing over it, Escape closes the settings as before.
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
  });
});

describe("the first screen", () => {
  // The window waits for its page out of the player's sight and without the focus, which pauses the
  // page's animations: what is reported drawn must still be the whole screen, nothing left transparent.
  it.each([
    { name: "the sign-in card", state: signedOutState, early: [], shown: [".auth-card"] },
    { name: "the server list", state: signedInState, early: [], shown: [".servers-pane"] },
    {
      name: "the card under the update sheet",
      state: signedOutState,
      early: [{ event: "update:available", payload: { version: "2.2.0" } }],
      shown: [".auth-card", ".sheet"],
    },
  ])("is reported drawn with $name in place while the window has no focus", async (c) => {
    const { page, native } = await harness.open({ ...base, app_get_state: { hold: true } }, c.early);
    await expect.poll(() => native.calls("app_get_state").then((x) => x.length)).toBe(1);
    await page.evaluate(() => {
      Document.prototype.hasFocus = () => false;
      window.dispatchEvent(new Event("blur"));
    });
    await expect.poll(() => page.locator(".app").getAttribute("data-background")).toBe("true");
    await native.settle("app_get_state", { reply: c.state });
    await expect.poll(() => native.painted()).toBe(1);
    for (const selector of c.shown) {
      expect(await page.locator(selector).evaluate((e) => getComputedStyle(e).opacity), selector).toBe("1");
    }
    const unfinished = await page.evaluate(
      () =>
        document
          .getAnimations()
          .filter((a) => a.effect?.getTiming().iterations !== Infinity && a.playState !== "finished").length,
    );
    expect(unfinished).toBe(0);
  });

  it("is reported drawn once, only after the first state has come in", async () => {
    const { page, native } = await harness.open({ ...base, app_get_state: { hold: true } });
    await expect.poll(() => native.calls("app_get_state").then((c) => c.length)).toBe(1);
    expect(await native.painted()).toBe(0);
    await native.settle("app_get_state", { reply: signedInState });
    await page.locator(".account-name").waitFor();
    await expect.poll(() => native.painted()).toBe(1);
  });

  it("is reported drawn only once a download taken over from a dead page shows, in the page's faces", async () => {
    const running = [
      {
        id: 2,
        work: "gameDownload",
        args: { dir: "/games/RedDeadRedemption2" },
        events: { "game:download:progress": { downloaded: 1_000_000_000, total: 4_000_000_000, speed: 0 } },
      },
    ];
    const { native } = await harness.open({
      ...base,
      app_get_state: { reply: { ...signedInState, gamePath: null, gameFound: false, running } },
      game_detect: { hold: true },
    });
    await expect.poll(() => native.painted()).toBe(1);
    const screen = await native.paintedScreen();
    expect(screen?.text).toContain("Загрузка Red Dead Redemption 2");
    expect(screen?.text).not.toContain("Ищем установленные копии");
    expect(screen?.facesLoading).toBe(0);
  });
});

describe("events sent before the page listens", () => {
  it("shows the version of an update found before the page loaded", async () => {
    const { page } = await harness.open({ ...base, app_get_state: { reply: signedOutState } }, [
      { event: "update:available", payload: { version: "2.2.0" } },
      { event: "update:progress", payload: 37 },
    ]);
    await page.getByText("Загружается новая версия v2.2.0. Дождитесь окончания").waitFor();
    await page.getByText("37%").waitFor();
  });
});

describe("small things a player sees", () => {
  const RED_RING = "rgba(181, 52, 46, 0.9)";

  it("draws the keyboard focus ring in the page's red on the account chip and the settings rows", async () => {
    const { page } = await harness.open(base);
    const chip = page.locator(".account-chip");
    await chip.click();
    await page.getByRole("menu").waitFor();
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("menu").count()).toBe(0);
    expect(await chip.evaluate((e) => e.matches(":focus-visible"))).toBe(true);
    expect(await chip.evaluate((e) => getComputedStyle(e).outlineColor)).toBe(RED_RING);

    await openSettings(page);
    const row = page.getByRole("switch", { name: "Чистить кэш при запуске" });
    await row.focus();
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    expect(await row.evaluate((e) => e === document.activeElement && e.matches(":focus-visible"))).toBe(true);
    expect(await row.evaluate((e) => getComputedStyle(e).outlineColor)).toBe(RED_RING);
  });

  // A renderer without a graphics card sets a blur up as it first draws one and stalls every frame
  // meanwhile: the menu, a sheet or the account screen that brought the page's first blur came a
  // second or two late, with nothing moving.
  it("draws the account menu, the settings sheet and the account screen after a sign-out without a blur", async () => {
    const { page } = await harness.open({ ...base, auth_logout: { reply: { ok: true } } });
    await page.locator(".account-chip").click();
    await page.getByRole("menu").waitFor();
    expect(await blurredElements(page)).toEqual([]);
    await page.keyboard.press("Escape");
    await openSettings(page);
    expect(await blurredElements(page)).toEqual([]);
    await page.keyboard.press("Escape");
    await page.locator(".account-chip").click();
    await page.getByRole("menuitem", { name: "Выйти" }).click();
    await page.locator(".auth-card").waitFor();
    expect(await blurredElements(page)).toEqual([]);
  });

  // The desktop's tooltip, centred under the pointer, went past the window's right edge from the close
  // button and was cut there.
  it("shows the window buttons' tooltips inside the window", async () => {
    const { page } = await harness.open(base);
    const width = await page.evaluate(() => window.innerWidth);
    for (const name of ["Свернуть", "Закрыть"]) {
      const button = header(page).getByRole("button", { name });
      await button.hover();
      const tip = button.getByText(name, { exact: true });
      await expect.poll(() => tip.isVisible()).toBe(true);
      const box = await tip.boundingBox();
      expect(box).not.toBeNull();
      expect(box!.x).toBeGreaterThanOrEqual(0);
      expect(box!.x + box!.width).toBeLessThanOrEqual(width);
    }
  });

  it("keeps the graphics API's label on one line", async () => {
    const { page } = await harness.open(base);
    await openSettings(page);
    const label = page.getByRole("dialog", { name: "Настройки" }).locator(".pip-label");
    expect(await label.textContent()).toBe("DirectX 12");
    const lines = await label.evaluate((e) => {
      const range = document.createRange();
      range.selectNodeContents(e);
      const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
      return tops.size;
    });
    expect(lines).toBe(1);
  });
});
