#pragma once
// Whether the desktop runs a tray host now. Apart from the shell, so that the X headers, whose macros
// clash with ordinary names, stay in one small file.

#include <gtk/gtk.h>

#include "shell/tray.hpp"

namespace kavesk::gtk {

// The status icon speaks XEmbed only, so only its host is looked for: a system tray owning the screen's
// _NET_SYSTEM_TRAY_Sn selection. A display that is not X (a Wayland session) has none.
bool tray_host_runs(GdkScreen* screen);

}  // namespace kavesk::gtk
