/** Number and size texts of the sheets, in Russian style: a decimal comma and no-break-space digit groups. */

const NBSP = "\u00a0";
const GIB = 2 ** 30;

/** `fixed` is a plain decimal text such as "12345.6"; the result reads "12 345,6". */
function russian(fixed: string): string {
  const [whole = "", fraction] = fixed.split(".");
  const sign = whole.startsWith("-") ? "-" : "";
  const digits = sign ? whole.slice(1) : whole;
  const grouped = digits.replace(/\B(?=(\d{3})+(?!\d))/g, NBSP);
  return fraction === undefined ? sign + grouped : `${sign}${grouped},${fraction}`;
}

/** The free-space note under a folder; nothing when the native side could not tell. */
export function freeSpaceText(bytes: number | null): string {
  if (bytes === null) return "";
  return `Свободно ${(bytes / GIB).toFixed(1).replace(".", ",")} ГБ`;
}

/** Decimal gigabytes with exactly one decimal place, as the download's own messages count them. */
export function gigabytesText(bytes: number): string {
  return russian((bytes / 1e9).toFixed(1));
}

export function speedText(bytesPerSecond: number): string {
  if (bytesPerSecond < 1000) return `${bytesPerSecond} Б/с`;
  if (bytesPerSecond < 1e6) return `${russian(String(Math.round(bytesPerSecond / 1000)))} КБ/с`;
  // At most one decimal: 3,0 reads as 3.
  return `${russian(String(Math.round(bytesPerSecond / 1e5) / 10))} МБ/с`;
}

export function timeLeftText(downloaded: number, total: number, bytesPerSecond: number): string {
  const minutes = Math.ceil((total - downloaded) / bytesPerSecond / 60);
  const hours = Math.floor(minutes / 60);
  if (hours >= 24) return `Осталось ≈ ${Math.floor(hours / 24)} д ${hours % 24} ч`;
  if (hours > 0) return `Осталось ≈ ${hours} ч ${minutes % 60} мин`;
  if (minutes <= 1) return "Осталось меньше минуты";
  return `Осталось ≈ ${minutes} мин`;
}

/** Whole percent of a download, never past 100. */
export function downloadPercent(downloaded: number, total: number): number {
  return total > 0 ? Math.min(100, Math.floor((100 * downloaded) / total)) : 0;
}
