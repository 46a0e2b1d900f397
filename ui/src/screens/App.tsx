import { useEffect } from "preact/hooks";
import { pagePainted } from "../ipc/actions";
import { Notice } from "../notices/Notice";
import type { Page } from "../state/page";
import { useStore } from "../state/store";
import { AuthScreen } from "./AuthScreen";
import { PageContext } from "./context";
import { Header } from "./Header";
import { LaunchDock, MainScreen } from "./MainScreen";
import { Sheets } from "./Sheets";
import { useWindowActive } from "./windowActivity";

export function App({ page }: { page: Page }) {
  const state = useStore(page.store);
  const active = useWindowActive();

  useEffect(() => page.start(), [page]);

  // The window shows only once the first whole screen is drawn: the frame after the one that drew it.
  useEffect(() => {
    if (!state.loaded) return;
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => pagePainted());
    });
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
    };
  }, [state.loaded]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      const s = page.store.get();
      // The question over the settings goes first, like its "Отмена"; the copies sheet handles its own.
      if (s.devModeConfirmOpen) page.store.set({ devModeConfirmOpen: false });
      else if (s.settingsOpen && !s.copiesOpen) page.store.set({ settingsOpen: false });
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [page]);

  const signedIn = state.authUser !== null;
  return (
    <PageContext.Provider value={page}>
      <div class="app" data-background={active ? "false" : "true"}>
        <div class="figure" aria-hidden="true" />
        <Header />
        {state.loaded &&
          (signedIn ? (
            <>
              <MainScreen />
              <LaunchDock />
            </>
          ) : (
            <AuthScreen
              onAuthed={(user) => {
                page.store.set({ authUser: user });
                page.toast("ok", `Вход выполнен: ${user}`);
              }}
            />
          ))}
        {state.loaded && <Sheets />}
        <Notice toast={state.toast} />
      </div>
    </PageContext.Provider>
  );
}
