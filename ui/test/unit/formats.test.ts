import { describe, expect, it } from "vitest";
import { downloadPercent, freeSpaceText, gigabytesText, speedText, timeLeftText } from "../../src/formats";

const NBSP = "\u00a0";

describe("sizes", () => {
  it.each([
    [1.5 * 2 ** 30, "Свободно 1,5 ГБ"],
    [0, "Свободно 0,0 ГБ"],
    // Thousands of GiB still read as one plain number: the note has no digit groups.
    [2048 * 2 ** 30, "Свободно 2048,0 ГБ"],
    [null, ""],
  ])("free space of %s bytes reads %j", (bytes, text) => {
    expect(freeSpaceText(bytes)).toBe(text);
  });

  it.each([
    [12.3456e9, "12,3"],
    [0, "0,0"],
    [1_234_567_890, "1,2"],
    [128_431_224_311, "128,4"],
    [1_234_500_000_000, `1${NBSP}234,5`],
  ])("%d bytes are %s gigabytes", (bytes, text) => {
    expect(gigabytesText(bytes)).toBe(text);
  });
});

describe("speed", () => {
  it.each([
    [0, "0 Б/с"],
    [999, "999 Б/с"],
    [1000, "1 КБ/с"],
    [1.5e3, "2 КБ/с"],
    [999_499, `999 КБ/с`],
    [2.56e6, "2,6 МБ/с"],
    [3e6, "3 МБ/с"],
    [1_250e6, `1${NBSP}250 МБ/с`],
  ])("%d bytes per second read %j", (bps, text) => {
    expect(speedText(bps)).toBe(text);
  });
});

describe("time left", () => {
  const at = (seconds: number) => timeLeftText(0, seconds * 1000, 1000);
  it.each([
    [59, "Осталось меньше минуты"],
    [60, "Осталось меньше минуты"],
    [61, "Осталось ≈ 2 мин"],
    [59 * 60, "Осталось ≈ 59 мин"],
    [60 * 60, "Осталось ≈ 1 ч 0 мин"],
    [90 * 60, "Осталось ≈ 1 ч 30 мин"],
    [25 * 3600, "Осталось ≈ 1 д 1 ч"],
    [48 * 3600 + 1, "Осталось ≈ 2 д 0 ч"],
  ])("%d seconds read %j", (seconds, text) => {
    expect(at(seconds)).toBe(text);
  });

  it("counts only what is left", () => {
    expect(timeLeftText(100e9, 100e9 + 600e6, 1e6)).toBe("Осталось ≈ 10 мин");
  });
});

describe("download percent", () => {
  it.each([
    [0, 0, 0],
    [1, 3, 33],
    [999, 1000, 99],
    [1000, 1000, 100],
    [1200, 1000, 100],
  ])("%d of %d is %d %%", (done, total, percent) => {
    expect(downloadPercent(done, total)).toBe(percent);
  });
});
