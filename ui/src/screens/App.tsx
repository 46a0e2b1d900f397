import { useEffect } from "preact/hooks";
import { Notice } from "../notices/Notice";
import type { Page } from "../state/page";
import { escapeCloses } from "../state/sheets";
import { useStore } from "../state/store";
import { AuthScreen } from "./AuthScreen";
import { PageContext } from "./context";
import { Header } from "./Header";
import { LaunchDock, MainScreen } from "./MainScreen";
import { Sheets } from "./Sheets";
import { firstScreenReady, settleEntrances } from "./firstScreen";
import { useWindowActive } from "./windowActivity";

export function App({ page }: { page: Page }) {
  const state = useStore(page.store);
  const active = useWindowActive();

  useEffect(() => page.start(), [page]);

  // The window shows only once the first whole screen is drawn, as the player will see it: the work a
  // page takes over in place of a dead one rendered (its sheets take it over in their own effects, after
  // this first render), its faces and pictures in, its entrance animations at their end, then the frame
  // after the one that drew it.
  useEffect(() => {
    if (!state.loaded) return;
    let gone = false;
    let frame = 0;
    const nextFrame = (then: () => void) => {
      frame = requestAnimationFrame(() => {
        if (!gone) then();
      });
    };
    // A frame first: the sheets' effects have run and what they took over is laid out, so the faces
    // its texts ask for are loading by the time the page waits for them.
    nextFrame(() => {
      void firstScreenReady(document).then(() => {
        if (gone) return;
        nextFrame(() => {
          settleEntrances(document);
          nextFrame(() => page.painted());
        });
      });
    });
    return () => {
      gone = true;
      cancelAnimationFrame(frame);
    };
  }, [state.loaded]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      // The question over the settings goes first, like its "Отмена"; the copies sheet handles its own.
      const closes = escapeCloses(page.store.get());
      if (closes === "devModeConfirm") page.store.set({ devModeConfirmOpen: false });
      else if (closes === "settings") page.store.set({ settingsOpen: false });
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
