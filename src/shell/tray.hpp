#pragma once
// The tray icon and what its clicks mean. The window layer owns these rules: they only ask the Shell
// to show the window or to end, so they hold the same for every window layer.

#include <optional>
#include <string_view>

#include "shell/shell.hpp"

namespace kavesk {

inline constexpr std::string_view TRAY_ICON_ID = "launcher-tray";
inline constexpr std::string_view TRAY_TOOLTIP = "KAVESK";

struct TrayMenuItem {
  std::string_view id;
  std::string_view text;
};
inline constexpr TrayMenuItem TRAY_MENU[] = {
    {"open-launcher", "Открыть лаунчер"},
    {"exit-launcher", "Выход"},
};

// Where the main window goes when it is sent away (a close during a game download, a launch that
// started the game): to the tray only where a tray host runs that can show the icon, else down to the
// task bar. A window hidden with no icon to click would be lost to the player until a second start.
enum class SendAway { to_tray, minimize };
SendAway send_away(bool tray_host_runs);

// Where the main window is, as the player or the launcher left it: on the screen, down in the task
// bar, or hidden with its icon in the tray. A window that comes up in place of one whose process ended
// goes where that one was, so a player who sent it away does not get it back on the screen unasked.
enum class WindowPlace { screen, minimized, tray };
std::string_view place_name(WindowPlace place);
std::optional<WindowPlace> place_named(std::string_view name);

enum class MouseButton { left, middle, right, other };
enum class ButtonAction { press, release, double_click };
struct TrayIconEvent {
  MouseButton button;
  ButtonAction action;
};

void on_tray_menu_event(Shell& shell, std::string_view item_id);
void on_tray_icon_event(Shell& shell, TrayIconEvent event);

}  // namespace kavesk
