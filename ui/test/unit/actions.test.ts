import { afterEach, describe, expect, it } from "vitest";
import { ACTIONS, callAction, listenEvent, openLink } from "../../src/ipc/actions";
import { flush, installFakeBridge, removeBridge } from "./fakeBridge";

afterEach(removeBridge);

describe("callAction", () => {
  it.each([
    ["an unknown name", "app:getstate"],
    ["a command name instead of an action", "app_get_state"],
    ["a trailing blank", "launch:connect "],
  ])("resolves %s to the IPC failure reply without calling anything", async (_, action) => {
    const bridge = installFakeBridge();
    await expect(callAction(action, "x")).resolves.toEqual({ ok: false, error: "IPC недоступен" });
    expect(bridge.calls).toEqual([]);
  });

  it.each([
    ["launch:connect", "play.example:30120", "launch_connect", { serverIp: "play.example:30120" }],
    ["game:use", "C:\\Games\\RDR2", "game_use", { dir: "C:\\Games\\RDR2" }],
    ["settings:setDevMode", false, "settings_set_dev_mode", { enabled: false }],
    ["auth:login", { login: "a", password: "b" }, "auth_login", { input: { login: "a", password: "b" } }],
    ["launch:cancel", "ignored", "launch_cancel", {}],
    ["window-close", 42, "window_close", {}],
  ])("%s sends its command with exactly the table's argument", async (action, value, cmd, args) => {
    const bridge = installFakeBridge(() => ({ ok: true }));
    await callAction(action, value);
    expect(bridge.calls).toEqual([{ cmd, args }]);
  });

  it("maps every action to a snake_case command", () => {
    for (const [action, [cmd]] of Object.entries(ACTIONS)) expect(cmd, action).toMatch(/^[a-z]+(_[a-z]+)+$/);
  });

  it("returns the reply as sent and passes a refused call on as a failure", async () => {
    installFakeBridge((cmd) => {
      if (cmd === "redm_verify") throw new Error("Command redm_verify not found");
      return { ok: false, error: "нет", extra: [1] };
    });
    await expect(callAction("redm:download")).resolves.toEqual({ ok: false, error: "нет", extra: [1] });
    await expect(callAction("redm:verify")).rejects.toThrow("Command redm_verify not found");
  });

  it("fails the call when the page runs without the native bridge", async () => {
    removeBridge();
    await expect(callAction("app:getState")).rejects.toThrow();
  });
});

describe("listenEvent", () => {
  it("delivers payloads until unsubscribed", async () => {
    const bridge = installFakeBridge();
    const seen: unknown[] = [];
    const off = listenEvent("launch:status", (p) => seen.push(p));
    bridge.confirmAll();
    await flush();
    bridge.emit("launch:status", 1);
    off();
    bridge.emit("launch:status", 2);
    expect(seen).toEqual([1]);
    expect(bridge.handlers.get("launch:status")?.size).toBe(0);
  });

  it("removes a subscription that is unsubscribed before the shell confirms it", async () => {
    const bridge = installFakeBridge();
    const seen: unknown[] = [];
    const off = listenEvent("update:ready", (p) => seen.push(p));
    off();
    bridge.emit("update:ready", "before confirmation");
    bridge.confirmAll();
    await flush();
    bridge.emit("update:ready", "after confirmation");
    expect(seen).toEqual([]);
    expect(bridge.handlers.get("update:ready")?.size).toBe(0);
  });

  it("gives a harmless unsubscribe without a bridge", () => {
    removeBridge();
    expect(() => listenEvent("x", () => undefined)()).not.toThrow();
  });
});

describe("openLink", () => {
  it("opens a non-empty address through open_url and ignores a failure", async () => {
    const bridge = installFakeBridge(() => {
      throw new Error("shell cannot open");
    });
    openLink("https://kavesk.example/rules");
    openLink("");
    await flush();
    expect(bridge.calls).toEqual([{ cmd: "open_url", args: { url: "https://kavesk.example/rules" } }]);
  });
});
