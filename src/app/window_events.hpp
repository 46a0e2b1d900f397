#pragma once
// What the main window's events mean for the launcher. The window layer reports the events; these
// rules decide, through the Shell, so they hold the same for every window layer. The tray icon's own
// rules belong to the window layer (shell/tray.hpp).

#include "commands/app.hpp"
#include "shell/shell.hpp"

namespace kavesk {

// Whether a game download runs now.
bool game_download_active(App& app);

// A close while a game download runs sends the window to the tray instead; gaining the focus takes
// the tray icon down, however the window came back. Gives true when the close must not go ahead.
bool on_main_window_event(App& app, WindowEvent event);

}  // namespace kavesk
