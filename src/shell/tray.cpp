#include "shell/tray.hpp"

namespace kavesk {

SendAway send_away(bool tray_host_runs) {
  return tray_host_runs ? SendAway::to_tray : SendAway::minimize;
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
