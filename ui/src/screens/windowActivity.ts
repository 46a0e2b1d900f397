import { useEffect, useState } from "preact/hooks";

/** The window counts as active only while its document is both visible and focused. */
export function windowActive(doc: Pick<Document, "visibilityState" | "hasFocus">): boolean {
  return doc.visibilityState === "visible" && doc.hasFocus();
}

export function useWindowActive(): boolean {
  const [active, setActive] = useState(() => windowActive(document));
  useEffect(() => {
    const update = () => setActive(windowActive(document));
    window.addEventListener("focus", update);
    window.addEventListener("blur", update);
    document.addEventListener("visibilitychange", update);
    update();
    return () => {
      window.removeEventListener("focus", update);
      window.removeEventListener("blur", update);
      document.removeEventListener("visibilitychange", update);
    };
  }, []);
  return active;
}
