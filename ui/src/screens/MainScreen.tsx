import logoUrl from "../assets/logo.svg";
import { chosenServer, links, servers } from "../config";
import { openLink } from "../ipc/actions";
import { Button } from "../widgets/Button";
import { ExternalIcon } from "../widgets/icons";
import { clampPercent } from "../widgets/ProgressBlock";
import { TornStrip } from "../widgets/TornStrip";
import { usePage, usePageState } from "./context";

export function MainScreen() {
  const page = usePage();
  const { selectedServer, launching } = usePageState();
  const chosen = chosenServer(selectedServer);
  return (
    <main class="main-column main-screen">
      <img class="logo" src={logoUrl} alt="KAVESK" draggable={false} />
      <TornStrip width={420} />
      <section class="servers-pane">
        <h2 class="pane-caption" id="servers-caption">
          Серверы
        </h2>
        <div class="server-list" role="radiogroup" aria-label="Сервер">
          {servers.map((server) => (
            <button
              type="button"
              key={server.id}
              role="radio"
              aria-checked={server.id === chosen?.id}
              class={`server${server.id === chosen?.id ? " chosen" : ""}`}
              disabled={launching}
              onClick={() => page.store.set({ selectedServer: server.id })}
            >
              <span class="server-pip" />
              <span class="server-name">{server.name}</span>
            </button>
          ))}
        </div>
      </section>
    </main>
  );
}

const DOCK_LINKS = [
  ["Discord", links.discord],
  ["Сайт", links.siteLink],
  ["Правила", links.rulesLink],
] as const;

export function LaunchDock() {
  const page = usePage();
  const { launching, cancelling, launchStatus } = usePageState();
  const determinate = !cancelling && launchStatus?.percent != null;
  return (
    <footer class="dock">
      <nav class="dock-links">
        {DOCK_LINKS.map(([label, href]) => (
          <button type="button" key={label} class="dock-link" onClick={() => openLink(href)}>
            {label}
            <ExternalIcon size={11} />
          </button>
        ))}
      </nav>
      <div class="dock-fill">
        {launching && launchStatus && (
          <div class="launch-progress">
            <p class="launch-status" role="status">
              {cancelling ? "Отменяем запуск…" : launchStatus.message}
            </p>
            <div
              class={`launch-bar${determinate ? "" : " indeterminate"}`}
              role="progressbar"
              aria-label="Ход запуска игры"
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={determinate ? clampPercent(launchStatus.percent!) : undefined}
            >
              {determinate ? (
                <div class="launch-bar-fill" style={{ width: `${clampPercent(launchStatus.percent!)}%` }} />
              ) : (
                <div class="launch-bar-sweep" />
              )}
            </div>
          </div>
        )}
      </div>
      <Button
        variant="red"
        class="launch-button"
        disabled={cancelling}
        onClick={() => void (launching ? page.cancelLaunch() : page.launch())}
      >
        {launching ? "Отмена" : "Играть"}
      </Button>
    </footer>
  );
}
