export function clampPercent(percent: number): number {
  return Math.max(0, Math.min(100, percent));
}

/** Announced as a status by default; unannounced, the bar itself is the game download's progress bar. */
export function ProgressBlock({
  label,
  percent,
  announce = true,
}: {
  label: string;
  percent: number;
  announce?: boolean;
}) {
  const p = clampPercent(percent);
  return (
    <div class="progress-block" role={announce ? "status" : undefined}>
      {announce ? (
        <div class="progress-track">
          <div class="progress-fill" style={{ width: `${p}%` }} />
        </div>
      ) : (
        <div
          class="progress-track"
          role="progressbar"
          aria-label="Загрузка игры"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={p}
        >
          <div class="progress-fill" style={{ width: `${p}%` }} />
        </div>
      )}
      <div class="progress-meta">
        <span>{label}</span>
        <span class="tabular">{p}%</span>
      </div>
    </div>
  );
}
