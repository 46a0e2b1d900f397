import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createNotices, noticeLifetime } from "../../src/notices/toast";
import type { Toast } from "../../src/state/pageState";
import { createStore } from "../../src/state/store";

describe("noticeLifetime", () => {
  it.each([
    ["err", 10, 4200],
    ["err", 100, 6000],
    ["err", 500, 20000],
    ["err", 0, 4200],
    ["ok", 500, 4200],
  ] as const)("%s notice of %i characters stays %i ms", (kind, length, ms) => {
    expect(noticeLifetime(kind, "ж".repeat(length))).toBe(ms);
  });

  it("counts UTF-16 code units, so a character outside the basic plane counts twice", () => {
    expect(noticeLifetime("err", "🐎".repeat(50))).toBe(6000);
  });
});

describe("showToast", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const setup = () => {
    const store = createStore<{ toast: Toast | null }>({ toast: null });
    return { store, show: createNotices(store) };
  };

  it("removes the notice when its lifetime ends", () => {
    const { store, show } = setup();
    show("err", "x".repeat(100));
    vi.advanceTimersByTime(5999);
    expect(store.get().toast?.text).toBe("x".repeat(100));
    vi.advanceTimersByTime(1);
    expect(store.get().toast).toBeNull();
  });

  it("replaces the notice at once and gives the new one its own full lifetime", () => {
    const { store, show } = setup();
    show("err", "первая");
    vi.advanceTimersByTime(4000);
    show("ok", "вторая");
    expect(store.get().toast).toMatchObject({ kind: "ok", text: "вторая" });
    vi.advanceTimersByTime(4199);
    expect(store.get().toast?.text).toBe("вторая");
    vi.advanceTimersByTime(1);
    expect(store.get().toast).toBeNull();
  });

  it("restarts the lifetime when the same text is shown again", () => {
    const { store, show } = setup();
    show("ok", "Изменение сохранено");
    const first = store.get().toast;
    vi.advanceTimersByTime(4000);
    show("ok", "Изменение сохранено");
    expect(store.get().toast).not.toBe(first);
    vi.advanceTimersByTime(4000);
    expect(store.get().toast?.text).toBe("Изменение сохранено");
  });
});
