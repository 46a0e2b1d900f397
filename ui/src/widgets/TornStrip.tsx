import type { JSX } from "preact";

export function TornStrip({ width, style }: { width?: number; style?: JSX.CSSProperties }) {
  return <div class="torn-strip" aria-hidden="true" style={{ ...(width ? { width: `${width}px` } : {}), ...style }} />;
}
