/** Reading the loosely typed replies of the native side without trusting their shape. */
export type Reply = Record<string, unknown>;

export function asReply(value: unknown): Reply {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Reply) : {};
}

export function isOk(value: unknown): boolean {
  return asReply(value).ok === true;
}

/** The reply's own error text, or the caller's fallback when it carries none. */
export function errorText(value: unknown, fallback: string): string {
  const e = asReply(value).error;
  return typeof e === "string" && e !== "" ? e : fallback;
}
