// The shell itself: its creation, the loop and the queue that feeds it, exit and restart; and the
// child views laid over the page.
#include "shell/gtk/gtk_shell.hpp"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <iostream>

#include "shell/gtk/web_context.hpp"

namespace kavesk::gtk {

using Json = nlohmann::json;

// The widget and its navigation handler. Its address is the decide-policy callback's data, so it
// lives behind a unique_ptr that stays put while child_views_ changes.
struct GtkShell::ChildView {
  GtkWidget* view = nullptr;  // owned by the overlay
  NavigationHandler on_navigation;
};

// --- creation and the loop

Result<std::unique_ptr<GtkShell>> GtkShell::create(ShellConfig config) {
  // WM_CLASS and the application id: the second start and the desktop find the launcher by it.
  g_set_prgname(config.main_window.class_name.c_str());
  // Sets the class half of WM_CLASS, and g_set_prgname sets the instance half.
  gdk_set_program_class(config.main_window.class_name.c_str());
  g_set_application_name(config.product_name.c_str());
  // gtk_init_check fails when no display can be opened.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // DISPLAY is named when it is set and non-empty, otherwise WAYLAND_DISPLAY. With neither set,
    // the error says no display is set.
    const char* screen = display != nullptr && *display != '\0' ? display : wayland;
    return fail(screen != nullptr && *screen != '\0'
                    ? "не удалось подключиться к экрану " + std::string(screen)
                    : std::string("не задан экран (DISPLAY или WAYLAND_DISPLAY)"));
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(config)));
}

// config_ reads shell_config_ after it has taken the moved config, which relies on shell_config_
// being initialised first. main_tasks_ wakes the loop for each post. delivery_ runs event scripts
// through the page and starts in the holding state. Tracing is on only when KAVESK_SHELL_TRACE is
// set and non-empty.
GtkShell::GtkShell(ShellConfig config)
    : shell_config_(std::move(config)),
      config_(shell_config_.main_window),
      main_thread_(std::this_thread::get_id()),
      tracing_(std::getenv("KAVESK_SHELL_TRACE") != nullptr && *std::getenv("KAVESK_SHELL_TRACE") != '\0'),
      main_tasks_([this] { wake_main_loop(); }),
      delivery_([this](const std::string& script,
                       std::function<void(bool)> done) { run_event_script(script, std::move(done)); },
                [this](std::function<void()> task) { return post_to_main(std::move(task)); },
                PageBridge::Start::holding) {}

// The queue closes first, and the watches are cleared so that tearing the window down reports no
// move. Handlers and sources that point at this shell go before the widgets and contexts they
// belong to.
GtkShell::~GtkShell() {
  main_tasks_.close();
  // The window's end below is no move of the player's.
  place_watch_ = nullptr;
  in_place_watch_ = nullptr;
  if (in_place_clock_ != nullptr) g_signal_handler_disconnect(in_place_clock_, in_place_paint_);
  if (map_handler_ != 0 && window_) g_signal_handler_disconnect(window_.get(), map_handler_);
  if (show_fallback_ != 0) g_source_remove(show_fallback_);
  if (place_idle_ != 0) g_source_remove(place_idle_);
  bridge_.abandon_calls();
  // Child views go before the window, because their widgets sit in its overlay.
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
void GtkShell::set_page_end_handler(std::function<void()> handler) {
  page_end_handler_ = std::move(handler);
}
void GtkShell::set_page_watch(PageWatch watch) {
  page_watch_ = std::move(watch);
}
void GtkShell::set_start_place(WindowPlace place) {
  start_place_ = place;
}
void GtkShell::set_place_watch(std::function<void(WindowPlace)> watch) {
  place_watch_ = std::move(watch);
}
void GtkShell::set_in_place_watch(std::function<void()> watch) {
  in_place_watch_ = std::move(watch);
}

// The window and page exist before the loop starts. The setup hook is posted, so it runs from the
// loop once gtk_main is under way.
int GtkShell::run() {
  create_main_window();
  load_page();
  if (setup_hook_) {
    (void)post_to_main([this] { setup_hook_(); });
  }
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
  // After the loop ends, the queue is closed and calls still waiting on the page are abandoned.
  // exit_code_ is whatever exit() last set.
  main_tasks_.close();
  // Calls still waiting for their answer are abandoned with the page.
  bridge_.abandon_calls();
  return exit_code_;
}

void GtkShell::trace(const std::string& line) const {
  if (tracing_) std::cerr << "kavesk-shell: " << line << std::endl;
}

// --- the main thread's task queue

Status GtkShell::post_to_main(std::function<void()> task) {
  return main_tasks_.post(std::move(task));
}

// Called by the queue when a task is posted, from any thread. Each call attaches one idle source
// to the default context; the source runs the queued tasks and then removes itself.
void GtkShell::wake_main_loop() {
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      +[](gpointer self) -> gboolean {
        static_cast<GtkShell*>(self)->main_tasks_.run_queued();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(source, g_main_context_default());
  // After the attach the context holds the source's reference, so this one is released.
  g_source_unref(source);
}

// Runs the task at once on the main thread and queues it otherwise. A failed post drops the task.
void GtkShell::on_main(std::function<void()> task) {
  if (on_main_thread()) {
    task();
  } else {
    (void)post_to_main(std::move(task));
  }
}

// The code is recorded on the main thread. The loop is asked to quit only while it runs.
void GtkShell::exit(int code) {
  on_main([this, code] {
    exit_code_ = code;
    if (loop_running_) gtk_main_quit();
  });
}

// Marks the restart and then exits with code 0.
void GtkShell::restart() {
  restart_requested_ = true;
  exit(0);
}

// --- child views

namespace {

// Navigation types without a case of their own read as other.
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

// Callable from any thread. Off the main thread, the work is posted and this thread blocks until
// the main thread has done it and given back its status.
Status GtkShell::add_child_view(const std::string& label, const LogicalRect& rect, const std::string& url,
                                NavigationHandler on_navigation) {
  auto add = [this, label, rect, url, on_navigation = std::move(on_navigation)]() mutable -> Status {
    if (!overlay_) return fail("the main window does not exist");
    // Labels are unique. A second view under the same label is refused, and nothing is replaced.
    if (child_views_.contains(label)) return fail("a web view with label `" + label + "` already exists");
    // One sandboxed context, created with the first child view, is shared by all later ones.
    if (!child_context_) child_context_ = sandboxed_context(shell_config_.page_languages);
    auto settings = locked_settings();
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", child_context_.get(),
                                              "settings", settings.get(), nullptr));
    auto child = std::make_unique<ChildView>();
    child->view = view;
    child->on_navigation = std::move(on_navigation);
    // Returning TRUE suppresses the context menu.
    g_signal_connect(view, "context-menu", G_CALLBACK(+[]() -> gboolean { return TRUE; }), nullptr);
    g_signal_connect(
        view, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) -> gboolean {
          // Response decisions are left to WebKit's default handling.
          if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
          WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
              WEBKIT_NAVIGATION_POLICY_DECISION(decision));
          const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
          const auto& handler = static_cast<ChildView*>(data)->on_navigation;
          const bool by_player = navigation_by_player(
              navigation_kind(action), webkit_navigation_action_is_user_gesture(action) != FALSE,
              webkit_navigation_action_get_mouse_button(action));
          // A request with no address is refused. Without a handler, every address is allowed.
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
    // Start alignment and margins put the view's top-left corner at rect.x, rect.y in the overlay.
    // The casts truncate, so 10.7 becomes 10.
    gtk_widget_set_halign(view, GTK_ALIGN_START);
    gtk_widget_set_valign(view, GTK_ALIGN_START);
    gtk_widget_set_margin_start(view, static_cast<int>(rect.x));
    gtk_widget_set_margin_top(view, static_cast<int>(rect.y));
    gtk_widget_set_size_request(view, static_cast<int>(rect.width), static_cast<int>(rect.height));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), view);
    gtk_widget_show(view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    child_views_.emplace(label, std::move(child));
    // The label list is guarded by its own lock, so child_view_labels can read it from any thread.
    std::lock_guard lock(labels_mutex_);
    child_labels_.push_back(label);
    return {};
  };
  if (on_main_thread()) return add();
  // The promise is shared, so the posted lambda can own a copy of it.
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  if (auto posted = post_to_main([done, add = std::move(add)]() mutable { done->set_value(add()); });
      !posted) {
    return posted;
  }
  // If the queue destroys the task without running it, the promise is broken and get throws
  // future_error.
  try {
    return result.get();
  } catch (const std::future_error&) {
    return fail("the event loop is not running");
  }
}

// An unknown label does nothing. Destroying the widget takes it out of the overlay, which owns it.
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

// Returns a copy taken under the lock, so the caller's list does not change under it.
std::vector<std::string> GtkShell::child_view_labels() {
  std::lock_guard lock(labels_mutex_);
  return child_labels_;
}

}  // namespace kavesk::gtk
