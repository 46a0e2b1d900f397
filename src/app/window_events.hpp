#pragma once
// What the main window's events and the tray icon mean. The window layer reports the events; these
// rules decide, through the Shell, so they hold the same for every window layer.

#include <string_view>

#include "commands/app.hpp"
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

enum class MouseButton { left, middle, right, other };
enum class ButtonAction { press, release, double_click };
struct TrayIconEvent {
  MouseButton button;
  ButtonAction action;
};

// Whether a game download runs now.
bool game_download_active(App& app);

// A close while a game download runs sends the window to the tray instead; gaining the focus takes
// the tray icon down, however the window came back. Gives true when the close must not go ahead.
bool on_main_window_event(App& app, WindowEvent event);

void on_tray_menu_event(Shell& shell, std::string_view item_id);
void on_tray_icon_event(Shell& shell, TrayIconEvent event);

}  // namespace kavesk
