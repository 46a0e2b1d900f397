import { useEffect } from "preact/hooks";
import { Notice } from "../notices/Notice";
import type { Page } from "../state/page";
import { useStore } from "../state/store";
import { AuthScreen } from "./AuthScreen";
import { PageContext } from "./context";
import { Header } from "./Header";
import { LaunchDock, MainScreen } from "./MainScreen";
import { useWindowActive } from "./windowActivity";

export function App({ page }: { page: Page }) {
  const state = useStore(page.store);
  const active = useWindowActive();

  useEffect(() => page.start(), [page]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const s = page.store.get();
      // The game copies sheet and the settings confirmation handle Escape themselves.
      if (e.key === "Escape" && s.settingsOpen && !s.copiesOpen) page.store.set({ settingsOpen: false });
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
        <Notice toast={state.toast} />
      </div>
    </PageContext.Provider>
  );
}
