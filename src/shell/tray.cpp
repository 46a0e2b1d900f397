/*
 * Maps tray state and clicks onto Shell calls. send_away chooses tray or minimise, and place_name
 * and place_named convert WindowPlace to and from text. Menu items and left-button releases turn
 * into showing the window or exiting.
 */
#include "shell/tray.hpp"

namespace kavesk {

SendAway send_away(bool tray_host_runs) {
  return tray_host_runs ? SendAway::to_tray : SendAway::minimize;
}

std::string_view place_name(WindowPlace place) {
  switch (place) {
    case WindowPlace::minimized:
      return "minimized";
    case WindowPlace::tray:
      return "tray";
    case WindowPlace::screen:
      break;
  }
  return "screen";
}

std::optional<WindowPlace> place_named(std::string_view name) {
  // Matching is exact, so "Tray" or any unknown name gives nullopt.
  for (const auto place : {WindowPlace::screen, WindowPlace::minimized, WindowPlace::tray})
    if (place_name(place) == name) return place;
  return std::nullopt;
}

void on_tray_menu_event(Shell& shell, std::string_view item_id) {
  if (item_id == "open-launcher") {
    shell.show_main_window();
  } else if (item_id == "exit-launcher") {
    shell.exit(0);
  }
}

void on_tray_icon_event(Shell& shell, TrayIconEvent event) {
  if (event.button == MouseButton::left && event.action == ButtonAction::release) shell.show_main_window();
}

}  // namespace kavesk
