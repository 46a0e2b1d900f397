import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { patience } from "../patience";

const uiRoot = fileURLToPath(new URL("../../", import.meta.url));
const dist = join(uiRoot, "dist");
export const screenshotDir = join(uiRoot, "test-results", "screenshots");

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
};

/**
 * The policy the native shell serves the page under, with its IPC origin. Like the shell, the page's
 * load adds the style nonce to the style sources (which turns off 'unsafe-inline' for styles in the
 * browser) and the script bundle's hash to the script sources.
 */
export function contentPolicy(origin: string, styleNonce = "", scriptHash = ""): string {
  const style = styleNonce ? ` 'nonce-${styleNonce}'` : "";
  const script = scriptHash ? ` ${scriptHash}` : "";
  return (
    `default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'${style}; ` +
    `font-src 'self' data:; script-src 'self'${script}; connect-src ipc: ${origin}`
  );
}

/** "'sha256-…'" of the script that index.html loads. */
function scriptHashOf(html: string): string {
  const src = /<script[^>]*src="([^"]+)"/.exec(html)?.[1];
  if (!src) return "";
  const digest = createHash("sha256")
    .update(readFileSync(join(dist, src)))
    .digest("base64");
  return `'sha256-${digest}'`;
}

/** Serves the built page the way the native shell does: the nonce filled in, the policy on every file. */
export async function servePage(): Promise<{ origin: string; served: string[]; close(): Promise<void> }> {
  if (!existsSync(join(dist, "index.html"))) throw new Error("ui/dist is missing: run `npm run build` first");
  const served: string[] = [];
  let origin = "";
  const server: Server = createServer((req, res) => {
    const path = new URL(req.url ?? "/", "http://x").pathname;
    const file = normalize(join(dist, path === "/" ? "index.html" : path));
    if (!file.startsWith(dist) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    served.push(path);
    let body: Buffer | string = readFileSync(file);
    let policy = contentPolicy(origin);
    if (file.endsWith("index.html")) {
      const nonce = randomBytes(16).toString("base64");
      const html = body.toString("utf8");
      body = html.replace("__KAVESK_STYLE_NONCE__", nonce);
      policy = contentPolicy(origin, nonce, scriptHashOf(html));
    }
    res.writeHead(200, {
      "Content-Type": TYPES[extname(file)] ?? "application/octet-stream",
      "Content-Security-Policy": policy,
      "X-Content-Type-Options": "nosniff",
      "Cache-Control": "no-store",
    });
    res.end(body);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  return { origin, served, close: () => new Promise((r) => server.close(() => r())) };
}

const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** `locale`: the browser's own language, as a machine set up in that language would give it. */
export async function openBrowser(locale = "ru-RU"): Promise<{ context: BrowserContext; close(): Promise<void> }> {
  const profile = mkdtempSync(join(tmpdir(), "kavesk-page-test-"));
  const language = locale.replace("-", "_");
  const env: Record<string, string | undefined> = { ...process.env, LANG: `${language}.UTF-8`, LANGUAGE: language };
  delete env.LC_ALL;
  delete env.LC_MESSAGES;
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [...CHROMIUM_FLAGS, `--lang=${locale}`],
    env: env as Record<string, string>,
    viewport: { width: 1400, height: 768 },
    deviceScaleFactor: 1,
    locale,
  });
  // A missing element should fail its own step with a locator message, well before the test times out.
  context.setDefaultTimeout(patience(30_000));
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** How the scripted native side answers one command. */
export type Answer = { reply: unknown } | { fail: string } | { hold: true };

export interface Script {
  [command: string]: Answer;
}

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

// Runs inside the page before its scripts: the scripted bridge plus a record of policy violations.
// Like the native side, it holds events until the page says it listens, then delivers them in order.
function installScriptedBridge(script: Script) {
  type Settle = (a: { reply: unknown } | { fail: string }) => void;
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const heldCalls: Record<string, Settle[]> = {};
  const listeners: Record<string, Set<(p: unknown) => void>> = {};
  const violations: string[] = [];
  let listening = false;
  let painted = 0;
  // What the page showed when it first said it is drawn: its text, and the faces still loading.
  let paintedScreen: { text: string; facesLoading: number } | null = null;
  const held: [string, unknown][] = [];
  const deliver = (event: string, payload: unknown) => {
    for (const h of [...(listeners[event] ?? [])]) h(payload);
  };
  document.addEventListener("securitypolicyviolation", (e) =>
    violations.push(`${e.violatedDirective} ${e.blockedURI}`),
  );
  const answer = (a: { reply: unknown } | { fail: string }) =>
    "fail" in a ? Promise.reject(new Error(a.fail)) : Promise.resolve(structuredClone(a.reply));
  (window as unknown as { __KAVESK__: unknown }).__KAVESK__ = {
    invoke(cmd: string, args: Record<string, unknown>) {
      calls.push({ cmd, args: structuredClone(args) });
      const a = script[cmd];
      if (!a) return Promise.reject(new Error(`Command ${cmd} not found`));
      if ("hold" in a)
        return new Promise((resolve, reject) => (heldCalls[cmd] ??= []).push((x) => answer(x).then(resolve, reject)));
      return answer(a);
    },
    listen(event: string, handler: (p: unknown) => void) {
      (listeners[event] ??= new Set()).add(handler);
      return Promise.resolve(() => listeners[event]!.delete(handler));
    },
    painted() {
      painted += 1;
      paintedScreen ??= {
        text: document.body.innerText,
        facesLoading: [...document.fonts].filter((face) => face.status === "loading").length,
      };
    },
    listening() {
      if (listening) return;
      listening = true;
      for (const [event, payload] of held.splice(0)) deliver(event, payload);
    },
  };
  (window as unknown as { __test__: unknown }).__test__ = {
    calls,
    violations,
    emit(event: string, payload: unknown) {
      if (listening) deliver(event, payload);
      else held.push([event, payload]);
    },
    settle(cmd: string, a: { reply: unknown } | { fail: string }) {
      const next = heldCalls[cmd]?.shift();
      if (!next) throw new Error(`no held call of ${cmd}`);
      next(a);
    },
    setAnswer(cmd: string, a: Answer) {
      script[cmd] = a;
    },
    listening(event: string) {
      return listeners[event]?.size ?? 0;
    },
    painted() {
      return painted;
    },
    paintedScreen() {
      return paintedScreen;
    },
  };
}

interface TestHooks {
  calls: Call[];
  violations: string[];
  emit(event: string, payload: unknown): void;
  settle(cmd: string, a: { reply: unknown } | { fail: string }): void;
  setAnswer(cmd: string, a: Answer): void;
  listening(event: string): number;
  painted(): number;
  paintedScreen(): { text: string; facesLoading: number } | null;
}

declare global {
  interface Window {
    __test__: TestHooks;
  }
}

export class Native {
  constructor(private readonly page: Page) {}
  calls(cmd?: string): Promise<Call[]> {
    return this.page.evaluate((c) => window.__test__.calls.filter((x) => !c || x.cmd === c), cmd ?? "");
  }
  emit(event: string, payload: unknown = null): Promise<void> {
    return this.page.evaluate(([e, p]) => window.__test__.emit(e as string, p), [event, payload] as const);
  }
  settle(cmd: string, a: { reply: unknown } | { fail: string }): Promise<void> {
    return this.page.evaluate(([c, x]) => window.__test__.settle(c as string, x as { reply: unknown }), [
      cmd,
      a,
    ] as const);
  }
  answer(cmd: string, a: Answer): Promise<void> {
    return this.page.evaluate(([c, x]) => window.__test__.setAnswer(c as string, x as Answer), [cmd, a] as const);
  }
  listening(event: string): Promise<number> {
    return this.page.evaluate((e) => window.__test__.listening(e), event);
  }
  /** How many times the page said its first screen is drawn. */
  painted(): Promise<number> {
    return this.page.evaluate(() => window.__test__.painted());
  }
  /** What the page showed when it first said it is drawn. */
  paintedScreen(): Promise<{ text: string; facesLoading: number } | null> {
    return this.page.evaluate(() => window.__test__.paintedScreen());
  }
}

export interface Opened {
  page: Page;
  native: Native;
  /** Policy violations, console errors and page errors seen so far. */
  problems(): Promise<string[]>;
}

/** An event the native side sends before the page's own scripts have run. */
export interface EarlyEvent {
  event: string;
  payload: unknown;
}

/** Opens the page with a scripted native side; waits until the first state request has been answered. */
export async function openPage(
  context: BrowserContext,
  origin: string,
  script: Script,
  early: EarlyEvent[] = [],
): Promise<Opened> {
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("console", (m) => m.type() === "error" && errors.push(`console: ${m.text()}`));
  page.on("pageerror", (e) => errors.push(`pageerror: ${e.message}`));
  await page.addInitScript(installScriptedBridge, script);
  if (early.length > 0) {
    await page.addInitScript((events: EarlyEvent[]) => {
      for (const e of events) window.__test__.emit(e.event, e.payload);
    }, early);
  }
  await page.goto(`${origin}/`);
  return {
    page,
    native: new Native(page),
    async problems() {
      const violations = await page.evaluate(() => window.__test__.violations.map((v) => `policy: ${v}`));
      return [...violations, ...errors];
    },
  };
}

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(screenshotDir, { recursive: true });
  // Let slide-ins finish so the picture shows the settled screen.
  await page.waitForTimeout(350);
  await page.screenshot({ path: join(screenshotDir, `${name}.png`) });
}

export const signedOutState = {
  authUser: null,
  clearCacheOnLaunch: true,
  client: {
    dir: "/home/rider/.local/share/KAVESK_MP",
    found: true,
    install: { dir: "/home/rider/.local/share/KAVESK_MP", existing: true, free: 52_000_000_000 },
    lost: false,
  },
  devMode: true,
  developerMode: false,
  gameFound: true,
  gamePath: "/games/rdr2",
  graphicsApi: "dx12",
  mpSettings: {},
  nvOverlay: false,
  version: "2.1.7",
};

export const signedInState = { ...signedOutState, authUser: "Rider_Hale" };
