#include "shell/gtk/gtk_shell.hpp"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <iostream>

#include "core/json_record.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/tray.hpp"

namespace kavesk::gtk {

using Json = nlohmann::json;

namespace {

constexpr const char* page_scheme = "kavesk";
constexpr std::string_view page_origin = "kavesk://localhost/";

bool is_own_page(std::string_view uri) {
  return uri.starts_with(page_origin);
}

GdkRGBA rgba(const std::array<std::uint8_t, 4>& c) {
  return GdkRGBA{c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3] / 255.0};
}

GObjectPtr<GdkPixbuf> pixbuf_from_png(const std::string& bytes) {
  auto loader = adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return nullptr;
  const bool written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()),
                                               bytes.size(), nullptr);
  if (!gdk_pixbuf_loader_close(loader.get(), nullptr) || !written) return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  return pixbuf ? GObjectPtr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(pixbuf))) : nullptr;
}

// A page that has loaded but not said within this time that it painted still gets its window on
// screen: a broken page must not leave the player without a window.
constexpr guint show_fallback_ms = 10000;

// Keeps the web process away from the file system and other pages: the sandbox on, and its data in
// memory unless a folder of its own is given (the launcher's page keeps one stored value across
// runs; a captcha page keeps nothing). The views' own texts follow the page's languages.
GObjectPtr<WebKitWebContext> sandboxed_context(
    const std::vector<std::string>& languages,
    const std::optional<std::filesystem::path>& data_dir = std::nullopt) {
  auto data = data_dir ? adopt(webkit_website_data_manager_new(
                             "base-data-directory", (*data_dir / "data").c_str(), "base-cache-directory",
                             (*data_dir / "cache").c_str(), nullptr))
                       : adopt(webkit_website_data_manager_new_ephemeral());
  auto context = adopt(webkit_web_context_new_with_website_data_manager(data.get()));
  webkit_web_context_set_sandbox_enabled(context.get(), TRUE);
  if (!languages.empty()) {
    std::vector<const gchar*> list;
    for (const auto& language : languages) list.push_back(language.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context.get(), list.data());
  }
  return context;
}

GObjectPtr<WebKitSettings> locked_settings() {
  auto settings = adopt(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings.get(), FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings.get(), FALSE);
  return settings;
}

}  // namespace

struct GtkShell::ChildView {
  GtkWidget* view = nullptr;  // owned by the overlay
  NavigationHandler on_navigation;
};

// --- creation and the loop

Result<std::unique_ptr<GtkShell>> GtkShell::create(ShellConfig config) {
  // WM_CLASS and the application id: the second start and the desktop find the launcher by it.
  g_set_prgname(config.main_window.class_name.c_str());
  gdk_set_program_class(config.main_window.class_name.c_str());
  g_set_application_name(config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(config)));
}

GtkShell::GtkShell(ShellConfig config)
    : shell_config_(std::move(config)),
      config_(shell_config_.main_window),
      main_thread_(std::this_thread::get_id()),
      tracing_(std::getenv("KAVESK_SHELL_TRACE") != nullptr && *std::getenv("KAVESK_SHELL_TRACE") != '\0'),
      bridge_([this](std::string_view event, const Json& payload) { deliver_event(event, payload); },
              [this](std::function<void()> task) { return post_to_main(std::move(task)); },
              PageBridge::Start::holding) {}

GtkShell::~GtkShell() {
  drop_main_tasks();
  if (show_fallback_ != 0) g_source_remove(show_fallback_);
  bridge_.abandon_calls();
  child_views_.clear();
  tray_.reset();
  tray_menu_.reset();
  window_.reset();
  page_content_.reset();
  page_context_.reset();
  child_context_.reset();
}

void GtkShell::set_setup_hook(std::function<void()> hook) {
  setup_hook_ = std::move(hook);
}
void GtkShell::set_invoke_handler(InvokeHandler handler) {
  bridge_.set_invoke_handler(std::move(handler));
}
void GtkShell::set_page_load_hook(PageLoadHook hook) {
  page_loaded_ = std::move(hook);
}

void GtkShell::set_page_data_dir(std::filesystem::path dir) {
  page_data_dir_ = std::move(dir);
}
void GtkShell::set_window_event_handler(WindowEventHandler handler) {
  window_events_ = std::move(handler);
}

int GtkShell::run() {
  create_main_window();
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(page_view_), (std::string(page_origin) + config_.page).c_str());
  if (setup_hook_) {
    (void)post_to_main([this] { setup_hook_(); });
  }
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
  drop_main_tasks();
  // Calls still waiting for their answer are abandoned with the page.
  bridge_.abandon_calls();
  return exit_code_;
}

void GtkShell::trace(const std::string& line) const {
  if (tracing_) std::cerr << "kavesk-shell: " << line << std::endl;
}

// --- the main thread's task queue

Status GtkShell::post_to_main(std::function<void()> task) {
  {
    std::lock_guard lock(tasks_mutex_);
    if (!accepting_tasks_) return fail("the event loop is not running");
    main_tasks_.push_back(std::move(task));
    if (drain_scheduled_) return {};
    drain_scheduled_ = true;
  }
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, &GtkShell::drain_main_tasks, this, nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  return {};
}

gboolean GtkShell::drain_main_tasks(gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(shell->tasks_mutex_);
    tasks.swap(shell->main_tasks_);
    shell->drain_scheduled_ = false;
  }
  for (auto& task : tasks) task();
  return G_SOURCE_REMOVE;
}

void GtkShell::drop_main_tasks() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(tasks_mutex_);
    accepting_tasks_ = false;
    dropped.swap(main_tasks_);
  }
  // Outside the lock: a dropped task may hold a promise whose waiter wakes now.
  dropped.clear();
}

void GtkShell::on_main(std::function<void()> task) {
  if (on_main_thread()) {
    task();
  } else {
    (void)post_to_main(std::move(task));
  }
}

void GtkShell::exit(int code) {
  on_main([this, code] {
    exit_code_ = code;
    if (loop_running_) gtk_main_quit();
  });
}

void GtkShell::restart() {
  restart_requested_ = true;
  exit(0);
}

// --- the main window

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
  gtk_css_provider_load_from_data(css.get(), "window, overlay { background-color: #000000; }", -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window_.get()),
                                            GTK_STYLE_PROVIDER(css.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  load_window_icons();

  overlay_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window), overlay_);
  page_view_ = create_page_view();
  gtk_container_add(GTK_CONTAINER(overlay_), page_view_);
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
                     static_cast<GtkShell*>(self)->window_visible_ = true;
                   }),
                   this);
  g_signal_connect(window, "hide", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<GtkShell*>(self)->window_visible_ = false;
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
// edge (and out of the task bar): the page draws while it loads, and the window moves into its place
// once the first screen is drawn. The player never sees it blank or half-drawn, and the drawing does
// not wait for the map, which before this came only when the page had loaded.
void GtkShell::stage_off_screen() {
  GtkWindow* window = GTK_WINDOW(window_.get());
  gtk_window_set_position(window, GTK_WIN_POS_NONE);
  gtk_window_move(window, 1 - config_.width, 0);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  staged_ = true;
  gtk_widget_show(window_.get());
}

void GtkShell::bring_on_screen() {
  if (!staged_) return;
  staged_ = false;
  if (show_fallback_ != 0) {
    g_source_remove(show_fallback_);
    show_fallback_ = 0;
  }
  GtkWindow* window = GTK_WINDOW(window_.get());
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
bool GtkShell::has_tray_icon() {
  return tray_created_;
}

void GtkShell::show_main_window() {
  on_main([this] {
    if (!window_) return;
    bring_on_screen();
    gtk_widget_show(window_.get());
    gtk_window_deiconify(GTK_WINDOW(window_.get()));
    gtk_window_present(GTK_WINDOW(window_.get()));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (tray_) gtk_status_icon_set_visible(tray_.get(), FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  });
}

void GtkShell::minimize_main_window() {
  on_main([this] {
    if (window_) gtk_window_iconify(GTK_WINDOW(window_.get()));
  });
}

void GtkShell::close_main_window() {
  on_main([this] {
    // The same road as the window manager's close: the window-event handler decides.
    if (window_) gtk_window_close(GTK_WINDOW(window_.get()));
  });
}

void GtkShell::hide_tray_icon() {
  on_main([this] {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (tray_) gtk_status_icon_set_visible(tray_.get(), FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  });
}

void GtkShell::minimize_to_tray() {
  // Always through the queue, also from the main thread, like any other event-loop task.
  (void)post_to_main([this] { create_launcher_tray(); });
}

void show_loaded_window(WebKitWebView* view, WebKitLoadEvent event) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (!GTK_IS_WINDOW(top)) return;
  gtk_widget_show(top);
  gtk_window_present(GTK_WINDOW(top));
}

// --- the page: its view, its files, the bridge

GtkWidget* GtkShell::create_page_view() {
  page_context_ = sandboxed_context(shell_config_.page_languages, page_data_dir_);
  webkit_web_context_register_uri_scheme(
      page_context_.get(), page_scheme,
      +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkShell*>(self)->serve(request); },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(page_context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);

  page_content_ = adopt(webkit_user_content_manager_new());
  WebKitUserContentManager* content = page_content_.get();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, INVOKE_CHANNEL.data(),
                                                                         nullptr);
  webkit_user_content_manager_register_script_message_handler(content, DRAG_CHANNEL.data());
  webkit_user_content_manager_register_script_message_handler(content, LISTENING_CHANNEL.data());
  webkit_user_content_manager_register_script_message_handler(content, PAINTED_CHANNEL.data());
  g_signal_connect(content, "script-message-with-reply-received::kaveskInvoke",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                     static_cast<GtkShell*>(self)->receive_invoke(message, reply);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(content, "script-message-received::kaveskDrag",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer self) {
                     static_cast<GtkShell*>(self)->begin_drag();
                   }),
                   this);
  g_signal_connect(content, "script-message-received::kaveskListening",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     if (!shell->from_own_page()) return;
                     shell->trace("page listening");
                     shell->bridge_.page_listening();
                   }),
                   this);
  g_signal_connect(content, "script-message-received::kaveskPainted",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     if (shell->from_own_page()) shell->page_painted();
                   }),
                   this);
  WebKitUserScript* bridge =
      webkit_user_script_new(BRIDGE_SCRIPT.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  auto settings = locked_settings();
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", page_context_.get(),
                              "user-content-manager", content, "settings", settings.get(), nullptr));
  const GdkRGBA background = rgba(config_.background);
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  if (!config_.file_drop) gtk_drag_dest_unset(view);

  g_signal_connect(view, "context-menu", G_CALLBACK(+[]() -> gboolean { return TRUE; }), nullptr);
  g_signal_connect(
      view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     gpointer) -> gboolean {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
          WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
              WEBKIT_NAVIGATION_POLICY_DECISION(decision));
          const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
          if (uri != nullptr && is_own_page(uri)) {
            webkit_policy_decision_use(decision);
            return TRUE;
          }
        }
        // Foreign pages and new windows: the page opens addresses through open_url.
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }),
      nullptr);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     if (event == WEBKIT_LOAD_STARTED) shell->bridge_.page_loading();
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     shell->trace(std::string("page loaded: ") + webkit_web_view_get_uri(v));
                     if (!shell->staged_ || shell->show_fallback_ != 0) return;
                     shell->show_fallback_ = g_timeout_add(
                         show_fallback_ms,
                         +[](gpointer self) -> gboolean {
                           auto* shell = static_cast<GtkShell*>(self);
                           shell->show_fallback_ = 0;
                           shell->trace("page did not say it painted; showing the window");
                           shell->bring_on_screen();
                           show_loaded_window(WEBKIT_WEB_VIEW(shell->page_view_), WEBKIT_LOAD_FINISHED);
                           return G_SOURCE_REMOVE;
                         },
                         shell);
                   }),
                   this);
  return view;
}

void GtkShell::page_painted() {
  trace("page painted");
  if (!staged_) return;
  bring_on_screen();
  show_loaded_window(WEBKIT_WEB_VIEW(page_view_), WEBKIT_LOAD_FINISHED);
}

void GtkShell::serve(WebKitURISchemeRequest* request) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedFile* file = find_page_file(shell_config_.page, path);
  auto bytes = file != nullptr ? decompress(*file) : Result<std::string>(fail("no such file"));
  if (!bytes) {
    GErrorPtr error(
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: %s", path.c_str(), bytes.error().c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  std::string policy = shell_config_.content_security_policy;
  if (file->path == "/index.html") {
    const std::string nonce = fresh_style_nonce();
    *bytes = fill_style_nonce(std::move(*bytes), nonce);
    policy = page_policy(policy, shell_config_.page.script_hash, nonce);
  }
  const std::string type(content_type_for(file->path));
  const gsize size = bytes->size();
  GBytesPtr body(g_bytes_new(bytes->data(), size));
  auto stream = adopt(g_memory_input_stream_new_from_bytes(body.get()));
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // With a header map of our own the response's content-type setter is ignored: it goes here.
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

bool GtkShell::from_own_page() const {
  const char* uri = page_view_ ? webkit_web_view_get_uri(WEBKIT_WEB_VIEW(page_view_)) : nullptr;
  return uri != nullptr && is_own_page(uri);
}

void GtkShell::receive_invoke(JSCValue* message, WebKitScriptMessageReply* reply) {
  if (!from_own_page()) {
    webkit_script_message_reply_return_error_message(reply,
                                                     "calls are accepted from the launcher's own page only");
    return;
  }
  Json call;
  if (jsc_value_is_string(message)) {
    GText text(jsc_value_to_string(message));
    // The strict parser bounds the nesting: the arguments are copied below and on to the command.
    if (auto parsed = json::parse_strict(text.get())) call = std::move(*parsed);
  }
  // The reply handle and its script context stay on the main thread with the bridge's waiting call.
  struct Reply {
    ScriptReplyPtr reply;
    GObjectPtr<JSCContext> js;
  };
  auto handle = std::make_shared<Reply>();
  handle->reply.reset(webkit_script_message_reply_ref(reply));
  handle->js.reset(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))));
  bridge_.receive_call(call, [this, handle](const std::string& name, const InvokeResult& result) {
    if (result) {
      trace("bridge: " + name + " ok");
      const std::string text = result->dump(-1, ' ', false, Json::error_handler_t::replace);
      auto value = adopt(jsc_value_new_from_json(handle->js.get(), text.c_str()));
      webkit_script_message_reply_return_value(handle->reply.get(), value.get());
    } else {
      trace("bridge: " + name + " failed: " + result.error());
      webkit_script_message_reply_return_error_message(handle->reply.get(), result.error().c_str());
    }
  });
}

void GtkShell::begin_drag() {
  if (!window_) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_.get()));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkWindow* surface = gtk_widget_get_window(window_.get());
  if (pointer == nullptr || surface == nullptr) return;
  gint x = 0, y = 0;
  GdkModifierType buttons{};
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gdk_window_get_device_position(surface, pointer, nullptr, nullptr, &buttons);
  // The message arrives after the press; once the button is up there is nothing left to drag.
  if ((buttons & GDK_BUTTON1_MASK) == 0) return;
  gtk_window_begin_move_drag(GTK_WINDOW(window_.get()), 1, x, y, GDK_CURRENT_TIME);
}

void GtkShell::emit(std::string_view event, const Json& payload) {
  bridge_.emit(event, payload);
}

void GtkShell::deliver_event(std::string_view event, const Json& payload) {
  const std::string script = "window.__KAVESK__&&window.__KAVESK__.__emit(" +
                             Json(std::string(event)).dump() + "," +
                             payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
  (void)post_to_main([this, script] {
    if (page_view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(page_view_), script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

// --- tray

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
}

// --- dialogs

namespace {

std::optional<std::filesystem::path> run_chooser(GtkWidget* owner, const std::string& title,
                                                 GtkFileChooserAction action,
                                                 const std::vector<FileFilter>& filters) {
  auto chooser = adopt(gtk_file_chooser_native_new(title.c_str(), owner ? GTK_WINDOW(owner) : nullptr, action,
                                                   nullptr, nullptr));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser.get()), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser.get()), TRUE);
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser.get()), filter);
  }
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser.get())) != GTK_RESPONSE_ACCEPT) return std::nullopt;
  GText name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser.get())));
  if (!name) return std::nullopt;
  return std::filesystem::path(name.get());
}

}  // namespace

std::optional<std::filesystem::path> GtkShell::pick_folder(const std::string& title) {
  return run_chooser(window_.get(), title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, {});
}

std::optional<std::filesystem::path> GtkShell::pick_file(const std::string& title,
                                                         const std::vector<FileFilter>& filters) {
  return run_chooser(window_.get(), title, GTK_FILE_CHOOSER_ACTION_OPEN, filters);
}

bool ask_ok_cancel(const std::string& text, MessageIcon icon) {
  // Start-up asks before the window layer exists; without a display no one can press OK.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                          icon == MessageIcon::error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_OK_CANCEL, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), "KAVESK");
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  const int response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  return response == GTK_RESPONSE_OK;
}

// --- child views

namespace {

NavigationKind navigation_kind(WebKitNavigationAction* action) {
  switch (webkit_navigation_action_get_navigation_type(action)) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
      return NavigationKind::link_clicked;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
      return NavigationKind::form_submitted;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
      return NavigationKind::back_forward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
      return NavigationKind::reload;
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      return NavigationKind::form_resubmitted;
    default:
      return NavigationKind::other;
  }
}

}  // namespace

Status GtkShell::add_child_view(const std::string& label, const LogicalRect& rect, const std::string& url,
                                NavigationHandler on_navigation) {
  auto add = [this, label, rect, url, on_navigation = std::move(on_navigation)]() mutable -> Status {
    if (!overlay_) return fail("the main window does not exist");
    if (child_views_.contains(label)) return fail("a web view with label `" + label + "` already exists");
    if (!child_context_) child_context_ = sandboxed_context(shell_config_.page_languages);
    auto settings = locked_settings();
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", child_context_.get(),
                                              "settings", settings.get(), nullptr));
    auto child = std::make_unique<ChildView>();
    child->view = view;
    child->on_navigation = std::move(on_navigation);
    g_signal_connect(view, "context-menu", G_CALLBACK(+[]() -> gboolean { return TRUE; }), nullptr);
    g_signal_connect(
        view, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) -> gboolean {
          if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
          WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
              WEBKIT_NAVIGATION_POLICY_DECISION(decision));
          const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
          const auto& handler = static_cast<ChildView*>(data)->on_navigation;
          const bool by_player = navigation_by_player(
              navigation_kind(action), webkit_navigation_action_is_user_gesture(action) != FALSE);
          const bool allowed = uri != nullptr && (!handler || handler(uri, by_player));
          // A child view never opens windows of its own; its handler saw the address.
          if (allowed && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            webkit_policy_decision_use(decision);
          } else {
            webkit_policy_decision_ignore(decision);
          }
          return TRUE;
        }),
        child.get());
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       if (shell->page_loaded_) shell->page_loaded_(v, event);
                     }),
                     this);
    gtk_widget_set_halign(view, GTK_ALIGN_START);
    gtk_widget_set_valign(view, GTK_ALIGN_START);
    gtk_widget_set_margin_start(view, static_cast<int>(rect.x));
    gtk_widget_set_margin_top(view, static_cast<int>(rect.y));
    gtk_widget_set_size_request(view, static_cast<int>(rect.width), static_cast<int>(rect.height));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), view);
    gtk_widget_show(view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    child_views_.emplace(label, std::move(child));
    std::lock_guard lock(labels_mutex_);
    child_labels_.push_back(label);
    return {};
  };
  if (on_main_thread()) return add();
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  if (auto posted = post_to_main([done, add = std::move(add)]() mutable { done->set_value(add()); });
      !posted) {
    return posted;
  }
  try {
    return result.get();
  } catch (const std::future_error&) {
    return fail("the event loop is not running");
  }
}

void GtkShell::close_child_view(const std::string& label) {
  on_main([this, label] {
    const auto it = child_views_.find(label);
    if (it == child_views_.end()) return;
    gtk_widget_destroy(it->second->view);
    child_views_.erase(it);
    std::lock_guard lock(labels_mutex_);
    std::erase(child_labels_, label);
  });
}

std::vector<std::string> GtkShell::child_view_labels() {
  std::lock_guard lock(labels_mutex_);
  return child_labels_;
}

}  // namespace kavesk::gtk
