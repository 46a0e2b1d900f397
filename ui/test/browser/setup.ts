import { afterAll, afterEach, beforeAll, expect } from "vitest";
import { openBrowser, openPage, servePage, type EarlyEvent, type Opened, type Script } from "./harness";

/**
 * One server and one browser per test file; every page opened is checked for policy faults. `locale`:
 * the browser's own language (the page's texts must not follow it).
 */
export function usePageHarness(locale?: string) {
  let server: Awaited<ReturnType<typeof servePage>>;
  let browser: Awaited<ReturnType<typeof openBrowser>>;
  const opened: Opened[] = [];

  beforeAll(async () => {
    server = await servePage();
    browser = await openBrowser(locale);
  });

  afterEach(async () => {
    for (const o of opened.splice(0)) {
      const problems = await o.problems();
      // The browser profile is shared by the file's tests; a stored download folder must not leak.
      await o.page.evaluate(() => localStorage.clear()).catch(() => undefined);
      await o.page.close();
      expect(problems).toEqual([]);
    }
  });

  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });

  return {
    /** `early`: events the native side sends before the page has loaded. */
    async open(script: Script, early: EarlyEvent[] = []): Promise<Opened> {
      const o = await openPage(browser.context, server.origin, script, early);
      opened.push(o);
      return o;
    },
    served: () => server.served,
  };
}
