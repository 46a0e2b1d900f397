import { useLayoutEffect, useRef } from "preact/hooks";
import { links } from "../config";
import { fireAction, openLink } from "../ipc/actions";
import { ChevronIcon, CrossIcon, ExternalIcon, GearIcon, MinusIcon, SignOutIcon, UserIcon } from "../widgets/icons";
import { usePage, usePageState } from "./context";

export function avatarLetter(name: string): string {
  const first = [...name][0];
  return first ? first.toUpperCase() : "?";
}

function AccountChip({ user, open }: { user: string; open: boolean }) {
  const page = usePage();
  const root = useRef<HTMLDivElement>(null);
  const close = () => page.store.set({ accountMenuOpen: false });

  // Attached before the next paint so that a press right after opening already closes the menu.
  useLayoutEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close();
    };
    document.addEventListener("mousedown", onPress);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onPress);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  return (
    <div class="account" ref={root}>
      <button
        type="button"
        class={`account-chip${open ? " open" : ""}`}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => page.store.set((s) => ({ accountMenuOpen: !s.accountMenuOpen }))}
      >
        <span class="avatar">{avatarLetter(user)}</span>
        <span class="account-name">{user}</span>
        <ChevronIcon size={14} class="chevron" />
      </button>
      {open && (
        <div class="account-menu" role="menu">
          <div class="account-menu-head">
            <span class="account-menu-caption">Аккаунт</span>
            <span class="account-menu-name">{user}</span>
          </div>
          <button
            type="button"
            role="menuitem"
            class="account-menu-item"
            onClick={() => {
              close();
              openLink(links.accountLink);
            }}
          >
            <UserIcon size={16} />
            <span>Личный кабинет</span>
            <ExternalIcon size={13} class="menu-external" />
          </button>
          <button type="button" role="menuitem" class="account-menu-item" onClick={() => void page.logout()}>
            <SignOutIcon size={16} />
            <span>Выйти</span>
          </button>
        </div>
      )}
    </div>
  );
}

export function Header() {
  const page = usePage();
  const { authUser, version, accountMenuOpen } = usePageState();
  return (
    <header class="header" data-drag-region>
      {authUser !== null ? (
        <nav class="tab-rail" data-no-drag>
          <button type="button" class="tab active" aria-current="page">
            KAVESK
          </button>
        </nav>
      ) : (
        <div class="tab-rail" />
      )}
      <div class="header-right" data-no-drag>
        {authUser !== null && <AccountChip user={authUser} open={accountMenuOpen} />}
        {version !== "" && <span class="version">v{version}</span>}
        {authUser !== null && (
          <button
            type="button"
            class="win-btn"
            title="Настройки"
            aria-label="Настройки"
            onClick={() => page.store.set({ settingsOpen: true })}
          >
            <GearIcon />
          </button>
        )}
      </div>
      <WindowControls />
    </header>
  );
}

/**
 * The frameless window's own buttons. They lie above every sheet and overlay: a sheet that waits for
 * an answer must never leave the player without a way to close or minimise the window.
 */
const WINDOW_BUTTONS = [
  { label: "Свернуть", action: "window-minimize", Icon: MinusIcon, cls: "win-btn" },
  { label: "Закрыть", action: "window-close", Icon: CrossIcon, cls: "win-btn win-close" },
] as const;

/**
 * Their tooltips are the page's own: the desktop's, centred under the pointer, went past the window's
 * right edge from the close button and was cut there. The page's ends at its button's right edge.
 */
function WindowControls() {
  return (
    <div class="win-controls" data-no-drag>
      {WINDOW_BUTTONS.map(({ label, action, Icon, cls }) => (
        <button key={action} type="button" class={cls} aria-label={label} onClick={() => fireAction(action)}>
          <Icon />
          <span class="win-tip" aria-hidden="true">
            {label}
          </span>
        </button>
      ))}
    </div>
  );
}

/** While a sheet dims the page, the header's band still moves the window. */
export function WindowDragStrip() {
  return <div class="window-drag-strip" data-drag-region aria-hidden="true" />;
}
