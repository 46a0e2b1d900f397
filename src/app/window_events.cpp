/*
 * Decides what main-window events mean: a close during a running game download minimizes to the
 * tray instead, and gaining focus hides a tray icon once the window is visible.
 */
#include "app/window_events.hpp"

namespace kavesk {

bool game_download_active(App& app) {
  return app.game_download_slot.running();
}

bool on_main_window_event(App& app, WindowEvent event) {
  switch (event) {
    case WindowEvent::close_requested:
      // No download running: false lets the close go ahead.
      if (!game_download_active(app)) return false;
      app.shell.minimize_to_tray();
      return true;
    case WindowEvent::focused:
      // A tray icon stays while the window is still not visible.
      if (app.shell.has_tray_icon() && app.shell.main_window_visible()) app.shell.hide_tray_icon();
      return false;
  }
  return false;
}

}  // namespace kavesk
