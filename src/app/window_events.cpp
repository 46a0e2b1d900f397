#include "app/window_events.hpp"

namespace kavesk {

bool game_download_active(App& app) {
  return app.game_download_slot.with([](const auto& pause) { return pause != nullptr; });
}

bool on_main_window_event(App& app, WindowEvent event) {
  switch (event) {
    case WindowEvent::close_requested:
      if (!game_download_active(app)) return false;
      app.shell.minimize_to_tray();
      return true;
    case WindowEvent::focused:
      if (app.shell.has_tray_icon() && app.shell.main_window_visible()) app.shell.hide_tray_icon();
      return false;
  }
  return false;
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
