/*
 * Answers whether an XEmbed tray host is running now, by asking the X server whether anyone owns
 * the screen's system-tray selection.
 */
#include "shell/gtk/tray_host.hpp"

#include <string>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace kavesk::gtk {

bool tray_host_runs(GdkScreen* screen) {
  GdkDisplay* display = screen ? gdk_screen_get_display(screen) : nullptr;
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  // Screen number 0 gives the selection _NET_SYSTEM_TRAY_S0.
  const std::string selection =
      "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  const Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
  return XGetSelectionOwner(gdk_x11_display_get_xdisplay(display), atom) != None;
}

}  // namespace kavesk::gtk
