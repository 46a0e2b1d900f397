// The main window: its creation, its staging out of sight until its page is drawn, and showing,
// minimising and closing it.
#include <algorithm>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/window_style.hpp"

namespace kavesk::gtk {

namespace {

GObjectPtr<GdkPixbuf> pixbuf_from_png(const std::string& bytes) {
  auto loader = adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return nullptr;
  const bool written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()),
                                               bytes.size(), nullptr);
  if (!gdk_pixbuf_loader_close(loader.get(), nullptr) || !written) return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  return pixbuf ? GObjectPtr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(pixbuf))) : nullptr;
}

}  // namespace

void GtkShell::create_main_window() {
  window_.reset(GTK_WIDGET(g_object_ref_sink(gtk_window_new(GTK_WINDOW_TOPLEVEL))));
  GtkWindow* window = GTK_WINDOW(window_.get());
  gtk_window_set_title(window, config_.title.c_str());
  gtk_window_set_role(window, config_.label.c_str());
  gtk_window_set_default_size(window, config_.width, config_.height);
  gtk_widget_set_size_request(window_.get(), config_.width, config_.height);
  gtk_window_set_resizable(window, config_.resizable);
  gtk_window_set_decorated(window, config_.decorations);
  gtk_window_set_deletable(window, config_.closable);
  if (config_.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);

  auto css = adopt(gtk_css_provider_new());
  const std::string rules = window_style(config_);
  gtk_css_provider_load_from_data(css.get(), rules.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window_.get()),
                                            GTK_STYLE_PROVIDER(css.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  load_window_icons();

  overlay_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window), overlay_);
  page_view_ = create_page_view();
  gtk_widget_set_name(page_view_, PAGE_VIEW_NAME);
  gtk_container_add(GTK_CONTAINER(overlay_), page_view_);
  g_signal_connect_after(page_view_, "draw",
                         G_CALLBACK(+[](GtkWidget* view, cairo_t* cr, gpointer self) -> gboolean {
                           static_cast<GtkShell*>(self)->page_view_drawn(view, cr);
                           return FALSE;
                         }),
                         this);
  gtk_widget_show_all(overlay_);

  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* shell = static_cast<GtkShell*>(self);
                     const bool prevented =
                         shell->window_events_ && shell->window_events_(WindowEvent::close_requested);
                     // Closing ends the application; the window itself goes with the shell.
                     if (!prevented) shell->exit(0);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(window, "focus-in-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* shell = static_cast<GtkShell*>(self);
                     if (shell->window_events_) shell->window_events_(WindowEvent::focused);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window, "show", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     shell->window_visible_ = true;
                     shell->note_place();
                   }),
                   this);
  g_signal_connect(window, "hide", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     shell->window_visible_ = false;
                     shell->note_place();
                   }),
                   this);
  g_signal_connect(window, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer self) -> gboolean {
                     if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0)
                       static_cast<GtkShell*>(self)->note_place();
                     return FALSE;
                   }),
                   this);
  window_exists_ = true;
  if (config_.visible) {
    gtk_widget_show(window_.get());
  } else {
    stage_off_screen();
  }
}

// The web view lays out and paints only inside a mapped window that is not wholly covered or off
// the screen. So the window maps at once with all but one column of pixels beyond the screen's left
// edge (and out of the task bar): the page draws while it loads, and the window comes into its place
// once the first screen is drawn. The player never sees it blank or half-drawn, and the drawing does
// not wait for the map, which before this came only when the page had loaded. A window manager keeps
// the windows it manages on the screen (openbox puts this one at 0,0), so the staged window is left to
// none: it maps as an override-redirect window, and is handed to the window manager when it is drawn.
void GtkShell::stage_off_screen() {
  GtkWindow* window = GTK_WINDOW(window_.get());
  gtk_window_set_position(window, GTK_WIN_POS_NONE);
  gtk_window_move(window, 1 - config_.width, 0);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  gtk_widget_realize(window_.get());
  gdk_window_set_override_redirect(gtk_widget_get_window(window_.get()), TRUE);
  staged_ = true;
  gtk_widget_show(window_.get());
}

void GtkShell::bring_on_screen() {
  if (!staged_) return;
  unstage();
  watch_for_map();
  gtk_widget_show(window_.get());
}

// The window is in its place once the X server has mapped it there (a window manager first takes it
// into its frame) and the view has drawn the page into it: the frame after the map.
void GtkShell::watch_for_map() {
  if (told_in_place_ || map_handler_ != 0) return;
  map_handler_ = g_signal_connect(window_.get(), "map-event",
                                  G_CALLBACK(+[](GtkWidget* window, GdkEvent*, gpointer self) -> gboolean {
                                    auto* shell = static_cast<GtkShell*>(self);
                                    g_signal_handler_disconnect(window, shell->map_handler_);
                                    shell->map_handler_ = 0;
                                    shell->draw_after_map_ = true;
                                    if (shell->page_view_ != nullptr)
                                      gtk_widget_queue_draw(shell->page_view_);
                                    return FALSE;
                                  }),
                                  this);
}

void GtkShell::tell_in_place() {
  if (told_in_place_) return;
  told_in_place_ = true;
  trace("window in its place");
  if (in_place_watch_) in_place_watch_();
}

void GtkShell::unstage() {
  staged_ = false;
  if (show_fallback_ != 0) {
    g_source_remove(show_fallback_);
    show_fallback_ = 0;
  }
  GtkWindow* window = GTK_WINDOW(window_.get());
  // A window manager takes a window only as it maps: out of sight for a moment, then mapped as its own.
  gtk_widget_hide(window_.get());
  gdk_window_set_override_redirect(gtk_widget_get_window(window_.get()), FALSE);
  gtk_window_set_skip_taskbar_hint(window, FALSE);
  gtk_window_set_skip_pager_hint(window, FALSE);
  GdkDisplay* display = gtk_widget_get_display(window_.get());
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{0, 0, config_.width, config_.height};
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  const int x = config_.centered ? area.x + (area.width - config_.width) / 2 : area.x;
  const int y = config_.centered ? area.y + (area.height - config_.height) / 2 : area.y;
  gtk_window_move(window, std::max(area.x, x), std::max(area.y, y));
}

void GtkShell::leave_stage() {
  if (!staged_) return;
  switch (start_place_) {
    case WindowPlace::screen:
      bring_on_screen();
      show_loaded_window(WEBKIT_WEB_VIEW(page_view_), WEBKIT_LOAD_FINISHED);
      return;
    case WindowPlace::minimized:
      trace("window starts minimised");
      unstage();
      // Before the map: the window maps straight into the task bar, never seen on the screen.
      gtk_window_iconify(GTK_WINDOW(window_.get()));
      gtk_widget_show(window_.get());
      tell_in_place();
      return;
    case WindowPlace::tray:
      unstage();
      send_away_now();
      tell_in_place();
      return;
  }
}

std::optional<WindowPlace> GtkShell::place() const {
  if (!window_ || staged_ || gave_up_) return std::nullopt;
  if (gtk_widget_get_visible(window_.get())) {
    GdkWindow* shown = gtk_widget_get_window(window_.get());
    const bool iconified =
        shown != nullptr && (gdk_window_get_state(shown) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return iconified ? WindowPlace::minimized : WindowPlace::screen;
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const bool icon = tray_ && gtk_status_icon_get_visible(tray_.get());
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (icon) return WindowPlace::tray;
  return std::nullopt;
}

// Once idle: a move is often a hide and a show in one go, and only where it ends is told.
void GtkShell::note_place() {
  if (!place_watch_ || place_idle_ != 0) return;
  place_idle_ = g_idle_add(
      +[](gpointer self) -> gboolean {
        auto* shell = static_cast<GtkShell*>(self);
        shell->place_idle_ = 0;
        const auto now = shell->place();
        if (now && now != shell->told_place_) {
          shell->told_place_ = now;
          shell->place_watch_(*now);
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

// Shown at once when the page ends, so the player sees the page's background rather than the dead
// view; the page that loads in its place draws beneath it and takes its place once it has painted.
// The view paints the cover itself, over what it has drawn: a widget laid over the view would keep the
// view from drawing at all, the new page's frames would wait for the cover to go, and the player
// would see them then, one stale frame after another.
void GtkShell::cover_page() {
  // Whatever the page that ended said of its frames, the page in its place must paint its own.
  stop_watching_frame();
  cover_.cover();
  if (page_view_ != nullptr) gtk_widget_queue_draw(page_view_);
}

void GtkShell::uncover_page() {
  cover_.uncover();
  stop_watching_frame();
  if (show_fallback_ != 0) {
    g_source_remove(show_fallback_);
    show_fallback_ = 0;
  }
  if (page_view_ != nullptr) gtk_widget_queue_draw(page_view_);
}

bool GtkShell::covered() const {
  return cover_.covered();
}

void GtkShell::stop_watching_frame() {
  if (uncover_clock_ == nullptr) return;
  g_signal_handler_disconnect(uncover_clock_, uncover_paint_);
  uncover_clock_ = nullptr;
}

// The page says it has painted once its frame is made, before the view has drawn it: the cover goes
// once the view has drawn again, at the end of that frame on the screen.
void GtkShell::page_view_drawn(GtkWidget* view, cairo_t* cr) {
  if (draw_after_map_ && in_place_clock_ == nullptr) {
    draw_after_map_ = false;
    in_place_clock_ = gtk_widget_get_frame_clock(view);
    if (in_place_clock_ == nullptr) {
      tell_in_place();
    } else {
      in_place_paint_ = g_signal_connect(in_place_clock_, "after-paint",
                                         G_CALLBACK(+[](GdkFrameClock* clock, gpointer self) {
                                           auto* shell = static_cast<GtkShell*>(self);
                                           g_signal_handler_disconnect(clock, shell->in_place_paint_);
                                           shell->in_place_clock_ = nullptr;
                                           shell->tell_in_place();
                                         }),
                                         this);
    }
  }
  if (!cover_.covered()) return;
  GtkStyleContext* style = gtk_widget_get_style_context(view);
  gtk_style_context_save(style);
  gtk_style_context_add_class(style, PAGE_COVERED_CLASS);
  gtk_render_background(style, cr, 0, 0, gtk_widget_get_allocated_width(view),
                        gtk_widget_get_allocated_height(view));
  gtk_style_context_restore(style);
  if (!cover_.drawing()) return;
  uncover_clock_ = gtk_widget_get_frame_clock(view);
  if (uncover_clock_ == nullptr) return uncover_page();
  uncover_paint_ =
      g_signal_connect(uncover_clock_, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer self) {
                         auto* shell = static_cast<GtkShell*>(self);
                         shell->stop_watching_frame();
                         if (!shell->cover_.frame_on_screen()) return;
                         shell->trace("page on the screen");
                         shell->uncover_page();
                       }),
                       this);
}

void GtkShell::load_window_icons() {
  GList* icons = nullptr;
  for (const auto* name : {"/32x32.png", "/128x128.png", "/128x128@2x.png"}) {
    const EmbeddedFile* file = find_page_file(shell_config_.icons, name);
    if (file == nullptr) continue;
    auto bytes = decompress(*file);
    if (!bytes) continue;
    auto pixbuf = pixbuf_from_png(*bytes);
    if (!pixbuf) continue;
    if (!default_icon_) default_icon_.reset(GDK_PIXBUF(g_object_ref(pixbuf.get())));
    icons = g_list_append(icons, pixbuf.release());
  }
  if (icons != nullptr) {
    gtk_window_set_default_icon_list(icons);
    gtk_window_set_icon_list(GTK_WINDOW(window_.get()), icons);
  }
  g_list_free_full(icons, g_object_unref);
}

bool GtkShell::has_main_window() {
  return window_exists_;
}
bool GtkShell::main_window_visible() {
  return window_exists_ && window_visible_ && !staged_;
}

void GtkShell::show_main_window() {
  on_main([this] {
    // The window has no page any more, and is about to end.
    if (gave_up_) return;
    if (!window_) return;
    start_place_ = WindowPlace::screen;
    bring_on_screen();
    gtk_widget_show(window_.get());
    gtk_window_deiconify(GTK_WINDOW(window_.get()));
    gtk_window_present(GTK_WINDOW(window_.get()));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (tray_) gtk_status_icon_set_visible(tray_.get(), FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    note_place();
  });
}

void GtkShell::minimize_main_window() {
  on_main([this] {
    if (!window_) return;
    // A staged window belongs to no window manager yet: it goes down once its page has painted.
    if (staged_) {
      start_place_ = WindowPlace::minimized;
      return;
    }
    gtk_window_iconify(GTK_WINDOW(window_.get()));
  });
}

void GtkShell::close_main_window() {
  on_main([this] {
    // The same road as the window manager's close: the window-event handler decides.
    if (window_) gtk_window_close(GTK_WINDOW(window_.get()));
  });
}

void show_loaded_window(WebKitWebView* view, WebKitLoadEvent event) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (!GTK_IS_WINDOW(top)) return;
  gtk_widget_show(top);
  gtk_window_present(GTK_WINDOW(top));
}

}  // namespace kavesk::gtk
