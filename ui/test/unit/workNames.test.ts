import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { createPage } from "../../src/state/page";
import { WORK_NAMES } from "../../src/state/work";
import { flush } from "./fakeBridge";

/** The names the native side gives its work, as its header writes them out. */
function nativeWorkNames(): string[] {
  const header = readFileSync(new URL("../../../src/core/running_work.hpp", import.meta.url), "utf8");
  const list = /namespace works \{([\s\S]*?)\}\s*\/\/ namespace works/.exec(header);
  if (!list) throw new Error("src/core/running_work.hpp has no works namespace");
  return [...list[1]!.matchAll(/std::string_view \w+ = "([^"]*)";/g)].map((m) => m[1]!);
}

describe("the names of the work a page takes over", () => {
  it("are the native side's names, none missing, misspelt or added on one side only", () => {
    const native = nativeWorkNames();
    expect(native.length).toBeGreaterThan(0);
    expect([...WORK_NAMES].sort()).toEqual([...native].sort());
  });

  it.each(WORK_NAMES)("%s, taken over, puts the work on screen", async (work) => {
    const pageWith = async (running: unknown[]) => {
      const page = createPage({
        call: async (action) =>
          action === "app:getState"
            ? { authUser: "rider", gameFound: true, client: { found: true, dir: "C:\\KAVESK_MP" }, running }
            : { ok: true },
        listen: () => () => undefined,
      });
      page.start();
      await flush();
      return page.store.get();
    };
    const events = { "update:available": { version: "2.3.0" } };
    const idle = await pageWith([]);
    const taken = await pageWith([{ id: 1, work, args: { dir: "D:\\KAVESK_MP" }, events }]);
    expect(taken).not.toEqual(idle);
  });
});
