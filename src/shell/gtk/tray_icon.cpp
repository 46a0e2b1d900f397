// The tray icon, and where the window goes when it is sent away.
#include <string>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/tray_host.hpp"
#include "shell/tray.hpp"

namespace kavesk::gtk {

bool GtkShell::has_tray_icon() {
  return tray_created_;
}

void GtkShell::hide_tray_icon() {
  on_main([this] {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (tray_) gtk_status_icon_set_visible(tray_.get(), FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    note_place();
  });
}

void GtkShell::minimize_to_tray() {
  // Always through the queue, also from the main thread, like any other event-loop task.
  (void)post_to_main([this] {
    if (!window_) return;
    // A staged window belongs to no window manager yet: it goes once its page has painted.
    if (staged_) {
      start_place_ = WindowPlace::tray;
      return;
    }
    send_away_now();
  });
}

void GtkShell::send_away_now() {
  // Asked each time: a panel may come or go while the launcher runs.
  if (send_away(tray_host_runs(gtk_widget_get_screen(window_.get()))) == SendAway::to_tray) {
    trace("window sent to the tray");
    create_launcher_tray();
  } else {
    trace("no tray to hold the icon; window minimised");
    gtk_window_iconify(GTK_WINDOW(window_.get()));
    // A window that was hidden (in the tray, or just out of its staging) maps straight into the task bar.
    gtk_widget_show(window_.get());
  }
}

void GtkShell::create_launcher_tray() {
  if (!window_ || !default_icon_) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (!tray_) {
    tray_.reset(gtk_status_icon_new_from_pixbuf(default_icon_.get()));
    if (!tray_) return;
    gtk_status_icon_set_name(tray_.get(), std::string(TRAY_ICON_ID).c_str());
    gtk_status_icon_set_title(tray_.get(), std::string(TRAY_TOOLTIP).c_str());
    gtk_status_icon_set_tooltip_text(tray_.get(), std::string(TRAY_TOOLTIP).c_str());
    tray_menu_.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
    for (const auto& item : TRAY_MENU) {
      GtkWidget* entry = gtk_menu_item_new_with_label(std::string(item.text).c_str());
      g_object_set_data(G_OBJECT(entry), "kavesk-id", const_cast<char*>(item.id.data()));
      g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* entry, gpointer self) {
                         const auto* id =
                             static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "kavesk-id"));
                         on_tray_menu_event(*static_cast<GtkShell*>(self), id);
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_.get()), entry);
    }
    gtk_widget_show_all(tray_menu_.get());
    g_signal_connect(tray_.get(), "button-release-event",
                     G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer self) -> gboolean {
                       const MouseButton button = event->button == 1   ? MouseButton::left
                                                  : event->button == 2 ? MouseButton::middle
                                                  : event->button == 3 ? MouseButton::right
                                                                       : MouseButton::other;
                       on_tray_icon_event(*static_cast<GtkShell*>(self), {button, ButtonAction::release});
                       return FALSE;
                     }),
                     this);
    // The platform's context click opens the menu; a left click never does.
    g_signal_connect(tray_.get(), "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) {
                       gtk_menu_popup_at_pointer(GTK_MENU(static_cast<GtkShell*>(self)->tray_menu_.get()),
                                                 nullptr);
                     }),
                     this);
    tray_created_ = true;
  }
  gtk_status_icon_set_from_pixbuf(tray_.get(), default_icon_.get());
  gtk_status_icon_set_visible(tray_.get(), TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_widget_hide(window_.get());
  note_place();
}

}  // namespace kavesk::gtk
