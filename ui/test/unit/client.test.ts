import { describe, expect, it, vi } from "vitest";
import { confirmMove, createClientInstall, pickMoveTarget, verifyClient } from "../../src/state/client";
import { createPage } from "../../src/state/page";
import type { ClientState, PageState } from "../../src/state/pageState";
import { scripted } from "./scripted";

const DEFAULT_DIR = "C:\\Users\\rider\\AppData\\Local\\KAVESK_MP";
const missing: ClientState = {
  found: false,
  lost: false,
  dir: DEFAULT_DIR,
  install: { dir: DEFAULT_DIR, existing: false, free: 80e9 },
};
const installed: ClientState = { ...missing, found: true, install: { ...missing.install, existing: true } };

function pageWith(replies: Parameters<typeof scripted>[0], state: Partial<PageState> = {}) {
  const native = scripted({ "app:getState": { client: installed, gameFound: true }, ...replies });
  const page = createPage({ call: native.call, listen: () => () => undefined });
  page.store.set({ authUser: "rider", client: missing, gameFound: true, ...state });
  const toast = () =>
    page.store.get().toast && { kind: page.store.get().toast!.kind, text: page.store.get().toast!.text };
  return { page, ...native, toast, s: () => page.store.get() };
}

describe("installing the client", () => {
  it("installs into the proposed folder, shows the percent and refreshes the state", async () => {
    const t = pageWith({ "client:setDir": { ok: true }, "redm:download": "hold" });
    const sheet = createClientInstall(t.page, missing);
    await sheet.confirm();
    expect(t.calls.slice(0, 2)).toEqual([
      { action: "client:setDir", value: DEFAULT_DIR },
      { action: "redm:download", value: undefined },
    ]);
    expect(t.s()).toMatchObject({ installing: true, clientPercent: 0 });
    await t.settle("redm:download", { ok: true, replaced: 0 });
    expect(t.actions().at(-1)).toBe("app:getState");
    expect(t.s()).toMatchObject({ installing: false, client: installed });
    expect(t.toast()).toEqual({ kind: "ok", text: "KAVESK_MP успешно установлен" });
  });

  it.each([
    [{ ok: false, error: "Недостаточно места на диске" }, "Недостаточно места на диске"],
    [{ ok: false }, "Ошибка загрузки"],
    [new Error("blocking task"), "Ошибка загрузки KAVESK_MP"],
  ])("a download answered %j shows %j and ends installing even when the refresh fails", async (reply, text) => {
    const t = pageWith({ "client:setDir": { ok: true }, "redm:download": reply, "app:getState": new Error("gone") });
    await createClientInstall(t.page, missing).confirm();
    await vi.waitFor(() => expect(t.s().installing).toBe(false));
    expect(t.toast()).toEqual({ kind: "err", text });
  });

  it("takes another folder from the dialog and installs there", async () => {
    const picked = { ok: true, dir: "E:\\KAVESK_MP", existing: true, free: null };
    const t = pageWith({ "client:pickDir": picked, "client:setDir": { ok: true }, "redm:download": { ok: true } });
    const sheet = createClientInstall(t.page, missing);
    await sheet.pick();
    expect(sheet.store.get().target).toEqual({ dir: "E:\\KAVESK_MP", existing: true, free: null });
    await sheet.confirm();
    expect(t.calls[1]).toEqual({ action: "client:setDir", value: "E:\\KAVESK_MP" });
  });

  it.each([
    [
      "a refusal",
      { "client:setDir": { ok: false, error: "Дождитесь окончания установки или обновления" } },
      "Дождитесь окончания установки или обновления",
    ],
    ["a failed call", { "client:setDir": new Error("invalid args") }, "Не удалось выбрать папку"],
  ])("%s of the folder keeps the sheet and downloads nothing", async (_, replies, text) => {
    const t = pageWith(replies);
    const sheet = createClientInstall(t.page, missing);
    await sheet.confirm();
    expect(t.actions()).toEqual(["client:setDir"]);
    expect(t.s().installing).toBe(false);
    expect(sheet.store.get().busy).toBe(false);
    expect(t.toast()).toEqual({ kind: "err", text });
  });

  it("runs one folder operation at a time", async () => {
    const t = pageWith({ "client:pickDir": "hold", "client:setDir": { ok: true } });
    const sheet = createClientInstall(t.page, missing);
    const picking = sheet.pick();
    await sheet.confirm();
    await sheet.pick();
    expect(t.actions()).toEqual(["client:pickDir"]);
    await t.settle("client:pickDir", { ok: false, canceled: true });
    await picking;
    expect(t.toast()).toBeNull();
  });
});

describe("a client on a missing drive", () => {
  const lost: ClientState = {
    found: false,
    lost: true,
    dir: "F:\\KAVESK_MP",
    install: { dir: DEFAULT_DIR, existing: false, free: 80e9 },
  };

  it("offers no target until the player chooses to install afresh", () => {
    const t = pageWith({}, { client: lost });
    const sheet = createClientInstall(t.page, lost);
    expect(sheet.store.get().target).toBeNull();
    sheet.reinstall();
    expect(sheet.store.get().target).toEqual(lost.install);
  });

  it("retries by refreshing the state, quietly when that fails", async () => {
    const t = pageWith({ "app:getState": new Error("gone") }, { client: lost });
    const sheet = createClientInstall(t.page, lost);
    await sheet.retry();
    expect(t.actions()).toEqual(["app:getState"]);
    expect(sheet.store.get()).toEqual({ target: null, busy: false });
    expect(t.toast()).toBeNull();

    t.replies["app:getState"] = { client: { ...lost, lost: false, found: true } };
    await sheet.retry();
    expect(t.s().client?.found).toBe(true);
  });
});

describe("moving the client", () => {
  const picked = { ok: true, dir: "E:\\Games\\KAVESK_MP", existing: false, free: 1.5 * 2 ** 30 };

  it("picks a target, moves with progress and says so", async () => {
    const t = pageWith({ "client:pickDir": picked, "client:move": "hold" }, { client: installed });
    await pickMoveTarget(t.page);
    expect(t.s()).toMatchObject({ moveTarget: { dir: "E:\\Games\\KAVESK_MP", existing: false, free: 1.5 * 2 ** 30 } });
    expect(t.s().movePercent).toBeNull();

    const moving = confirmMove(t.page);
    expect(t.s().movePercent).toBe(0);
    await confirmMove(t.page);
    expect(t.actions().filter((a) => a === "client:move")).toHaveLength(1);
    await t.settle("client:move", { ok: true, cleaned: true });
    await moving;
    expect(t.toast()).toEqual({ kind: "ok", text: "Расположение KAVESK_MP изменено" });
    expect(t.actions().at(-1)).toBe("app:getState");
    expect(t.s()).toMatchObject({ moveTarget: null, movePercent: null });
  });

  it.each([
    [
      "an existing client switches instead of moving",
      true,
      { ok: true },
      "client:setDir",
      ["ok", "Расположение KAVESK_MP изменено"],
    ],
    [
      "an old folder left behind",
      false,
      { ok: true, cleaned: false },
      "client:move",
      ["ok", "KAVESK_MP перенесён, но старую папку удалить не удалось"],
    ],
    [
      "a refusal",
      false,
      { ok: false, error: "Дождитесь запуска игры или отмените его" },
      "client:move",
      ["err", "Дождитесь запуска игры или отмените его"],
    ],
    ["a refusal without text", false, { ok: false }, "client:move", ["err", "Не удалось сменить расположение"]],
    ["a failed call", false, new Error("invalid args"), "client:move", ["err", "Не удалось сменить расположение"]],
  ])("%s", async (_, existing, reply, action, [kind, text]) => {
    const target = { dir: "E:\\KAVESK_MP", existing, free: null };
    const t = pageWith({ [action]: reply }, { client: installed, moveTarget: target });
    await confirmMove(t.page);
    expect(t.calls[0]).toEqual({ action, value: "E:\\KAVESK_MP" });
    expect(t.toast()).toEqual({ kind, text });
    expect(t.s()).toMatchObject({ moveTarget: null, movePercent: null });
  });

  it.each([
    ["while launching", { launching: true }, []],
    ["while a move runs", { movePercent: 40 }, []],
  ])("ignores the folder pick %s", async (_, state, calls) => {
    const t = pageWith({ "client:pickDir": picked }, { client: installed, ...state });
    await pickMoveTarget(t.page);
    expect(t.actions()).toEqual(calls);
  });

  it.each([
    [{ ok: false, canceled: true }, null],
    [
      { ok: false, error: "KAVESK_MP уже находится в этой папке" },
      { kind: "err", text: "KAVESK_MP уже находится в этой папке" },
    ],
    [new Error("channel closed"), { kind: "err", text: "Не удалось выбрать папку" }],
  ])("a pick answered %j opens no move sheet", async (reply, toast) => {
    const t = pageWith({ "client:pickDir": reply }, { client: installed });
    await pickMoveTarget(t.page);
    expect(t.s().moveTarget).toBeNull();
    expect(t.s().busy.clientPick).toBe(false);
    expect(t.toast()).toEqual(toast);
  });
});

describe("verifying the client's files", () => {
  it.each([
    [
      { ok: true, replaced: 3 },
      { kind: "ok", text: "Восстановлено файлов: 3" },
    ],
    [
      { ok: true, replaced: 0 },
      { kind: "ok", text: "Все файлы в порядке" },
    ],
    [
      { ok: false, error: "Клиент KAVESK_MP не найден" },
      { kind: "err", text: "Клиент KAVESK_MP не найден" },
    ],
    [{ ok: false }, { kind: "err", text: "Не удалось проверить файлы" }],
    [new Error("blocking task"), { kind: "err", text: "Не удалось проверить файлы" }],
  ])("a verification answered %j shows %j", async (reply, toast) => {
    const t = pageWith({ "redm:verify": reply }, { client: installed, clientPercent: 70 });
    const run = verifyClient(t.page);
    expect(t.s()).toMatchObject({ verifying: true, clientPercent: 0 });
    await run;
    expect(t.s().verifying).toBe(false);
    expect(t.toast()).toEqual(toast);
  });

  it.each([
    ["while launching", { launching: true }],
    ["while verifying", { verifying: true }],
  ])("does not start %s", async (_, state) => {
    const t = pageWith({ "redm:verify": { ok: true } }, { client: installed, ...state });
    await verifyClient(t.page);
    expect(t.actions()).toEqual([]);
  });
});
