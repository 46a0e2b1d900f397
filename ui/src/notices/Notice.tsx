import type { Toast } from "../state/pageState";

export function Notice({ toast }: { toast: Toast | null }) {
  if (!toast) return null;
  return (
    <div
      key={toast.id}
      class={`notice notice-${toast.kind}`}
      role={toast.kind === "err" ? "alert" : "status"}
      data-kind={toast.kind}
    >
      {toast.text}
    </div>
  );
}
