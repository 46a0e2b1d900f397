import { pickMoveTarget, verifyClient } from "../state/client";
import {
  answerDevModeConfirm,
  clearServerCache,
  MP_SETTINGS,
  pressDevMode,
  setGraphicsApi,
  toggleClearCache,
  toggleDeveloperMode,
  toggleMpSetting,
  toggleNvOverlay,
} from "../state/settings";
import type { GraphicsApi } from "../state/pageState";
import { Button } from "../widgets/Button";
import { KeyValueRow, SettingsSection } from "../widgets/KeyValueRow";
import { PipSelector, type PipOption } from "../widgets/PipSelector";
import { SheetFrame } from "../widgets/SheetFrame";
import { Switch } from "../widgets/Switch";
import { TornStrip } from "../widgets/TornStrip";
import { usePage, usePageState } from "./context";

const API_OPTIONS: PipOption<GraphicsApi>[] = [
  { label: "Vulkan", value: "vulkan" },
  { label: "DirectX 12", value: "dx12" },
];

function SwitchRow(props: {
  label: string;
  sub?: string;
  on: boolean;
  busy: boolean;
  disabled?: boolean;
  onToggle: () => void;
}) {
  const { label, sub, on, busy, disabled = busy, onToggle } = props;
  return (
    <KeyValueRow
      label={label}
      sub={sub}
      control={<Switch on={on} busy={busy} />}
      onAction={onToggle}
      disabled={disabled}
      checked={on}
    />
  );
}

/** Shows the page state only: a value changed elsewhere appears here at once. */
export function SettingsSheet() {
  const page = usePage();
  const s = usePageState();
  const { busy } = s;
  const clientDir = s.client?.dir ?? "";
  return (
    <SheetFrame
      title="Настройки"
      onClose={() => page.store.set({ settingsOpen: false, devModeConfirmOpen: false })}
      class="settings-sheet"
    >
      <div class="settings-body">
        <SettingsSection caption="Игра">
          <KeyValueRow
            label="Red Dead Redemption 2"
            value={s.gamePath ?? "Папка не указана"}
            copyable={s.gamePath !== null}
          />
          <KeyValueRow
            label="Копии игры"
            sub="Бесплатное скачивание, выбор и переключение копий"
            control={
              <Button disabled={s.launching} onClick={() => page.store.set({ copiesOpen: true })}>
                Управлять
              </Button>
            }
          />
        </SettingsSection>

        <SettingsSection caption="KAVESK_MP">
          <KeyValueRow label="Путь" value={clientDir} copyable={clientDir !== ""} />
          <KeyValueRow
            label="Сменить расположение KAVESK_MP"
            sub="Переносит клиент, кэш и настройки в другую папку"
            control={
              <Button disabled={s.launching || busy.clientPick} onClick={() => void pickMoveTarget(page)}>
                Выбрать
              </Button>
            }
          />
          <KeyValueRow
            label="Проверить файлы"
            sub="Докачивает отсутствующие и повреждённые файлы"
            control={
              <Button disabled={s.launching || s.verifying} onClick={() => void verifyClient(page)}>
                Проверить
              </Button>
            }
          />
          <KeyValueRow
            label="Кэш сервера"
            sub="Удаляет временные файлы сервера"
            control={
              <Button disabled={busy.serverCache} onClick={() => void clearServerCache(page)}>
                Очистить
              </Button>
            }
          />
          <SwitchRow
            label="Чистить кэш при запуске"
            sub="Если игра долго грузится или не проходит авторизацию — выключите"
            on={s.clearCacheOnLaunch}
            busy={busy.clearCache}
            onToggle={() => void toggleClearCache(page)}
          />
          <SwitchRow
            label="Отключить Rockstar Launcher"
            on={s.devMode}
            busy={busy.devMode}
            onToggle={() => void pressDevMode(page)}
          />
        </SettingsSection>

        <SettingsSection caption="Графика">
          <KeyValueRow
            label="Графический API"
            sub="Если игра не запускается или тормозит — попробуйте другой. Применится после первого запуска"
            control={
              <PipSelector
                options={API_OPTIONS}
                value={s.graphicsApi}
                busy={busy.graphicsApi}
                onChange={(api) => void setGraphicsApi(page, api)}
              />
            }
          />
          <SwitchRow
            label="Разрешить оверлей NVIDIA"
            sub="Включает оверлей NVIDIA в игре. Применится при следующем запуске"
            on={s.nvOverlay}
            busy={busy.nvOverlay}
            onToggle={() => void toggleNvOverlay(page)}
          />
        </SettingsSection>

        <SettingsSection caption="Настройки мультиплеера">
          {MP_SETTINGS.map((m) => (
            <SwitchRow
              key={m.key}
              label={m.label}
              sub={m.sub}
              on={s.mpSettings[m.key] === true}
              busy={busy.mpKey === m.key}
              disabled={busy.mpKey !== null}
              onToggle={() => void toggleMpSetting(page, m.key)}
            />
          ))}
        </SettingsSection>

        <SettingsSection caption="Разработка">
          <SwitchRow
            label="Для разработчиков"
            sub="Игра запускается без подключения к серверу, файлы KAVESK_MP не обновляются и не докачиваются"
            on={s.developerMode}
            busy={busy.developerMode}
            onToggle={() => void toggleDeveloperMode(page)}
          />
        </SettingsSection>
      </div>
    </SheetFrame>
  );
}

/** Asked before the publisher's launcher is let back in; Escape is "Отмена" (the page root routes it). */
export function DevModeConfirm() {
  const page = usePage();
  return (
    <div class="overlay overlay-confirm">
      <div class="sheet confirm" role="alertdialog" aria-modal="true" aria-labelledby="dev-mode-confirm-title">
        <h2 id="dev-mode-confirm-title" class="sheet-title">
          Подтверждение
        </h2>
        <TornStrip />
        <p class="sheet-text">Отключать это не рекомендуется. Вы уверены?</p>
        <div class="sheet-buttons">
          <Button onClick={() => void answerDevModeConfirm(page, false)}>Отмена</Button>
          <Button variant="close" onClick={() => void answerDevModeConfirm(page, true)}>
            Да, выключить
          </Button>
        </div>
      </div>
    </div>
  );
}
