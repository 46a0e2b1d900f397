#pragma once
// The real window layer: one GTK window holding the page in a WebKitGTK view, the tray icon, the
// dialogs and the child views laid over the page. Created and run on the main thread; the Shell
// members may be called from any thread.

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/main_tasks.hpp"
#include "shell/page_bridge.hpp"
#include "shell/page_cover.hpp"
#include "shell/page_delivery.hpp"
#include "shell/page_script.hpp"
#include "shell/shell.hpp"
#include "shell/tray.hpp"
#include "shell/window_config.hpp"

namespace kavesk::gtk {

// Runs for every load event of the child views laid over the page.
using PageLoadHook = std::function<void(WebKitWebView* view, WebKitLoadEvent event)>;

// Shows and focuses the window that holds the view once its page has finished loading.
void show_loaded_window(WebKitWebView* view, WebKitLoadEvent event);

class GtkShell final : public Shell {
 public:
  // Initialises GTK; fails with GTK's text when there is no display to open.
  static Result<std::unique_ptr<GtkShell>> create(ShellConfig config);
  ~GtkShell() override;

  // --- start-up registers these before run
  void set_setup_hook(std::function<void()> hook);
  void set_invoke_handler(InvokeHandler handler);
  void set_page_load_hook(PageLoadHook hook);
  // Where the page keeps its own storage between runs; without it the page's storage lives in memory.
  void set_page_data_dir(std::filesystem::path dir);
  // What else hears of the page's life when the work runs in another process (window_relay.hpp): its
  // loads and its listeners, and who decides whether a page that ended loads again (the work, which
  // counts the page's ends with its window's own; without it the page always loads again).
  struct PageWatch {
    std::function<void()> loading;
    std::function<void()> listening;
    std::function<bool()> may_load_again;
  };
  void set_page_watch(PageWatch watch);
  // Where a hidden window goes once its page has painted: on the screen (by default), minimised, or
  // to the tray (by the tray rule: minimised where no tray can hold the icon).
  void set_start_place(WindowPlace place);
  // Hears where the window is each time that changes, once it has come out of its staging.
  void set_place_watch(std::function<void(WindowPlace)> watch);
  // Hears once that the window has come out of its staging into its place: on the screen once it is
  // mapped there and has drawn a frame of its page; minimised or in the tray once it has gone there.
  void set_in_place_watch(std::function<void()> watch);
  // Creates the main window (hidden unless its settings say visible), loads its page, calls the setup
  // hook once the loop runs, and runs the loop until the application exits. A hidden window is shown
  // once its page has painted its first screen. Gives the exit code asked for.
  int run();

  void emit(std::string_view event, const nlohmann::json& payload) override;
  Status post_to_main(std::function<void()> task) override;

  bool has_main_window() override;
  void show_main_window() override;
  void minimize_main_window() override;
  void close_main_window() override;
  void minimize_to_tray() override;
  bool main_window_visible() override;
  bool has_tray_icon() override;
  void hide_tray_icon() override;
  void set_window_event_handler(WindowEventHandler handler) override;
  void set_page_end_handler(std::function<void()> handler) override;
  void exit(int code) override;
  void restart() override;
  // Whether the loop ended through restart().
  bool restart_requested() const { return restart_requested_; }
  // Runs a script in the page and hands its value as JSON text (or "error: " and the exception's
  // text) to `done` on the main thread. For the test build, which reads and drives the page from
  // outside.
  void run_page_script(const std::string& script, std::function<void(std::string)> done);
  // The page loads again under the cover, as after its web process ended: what it showed missed what
  // went on meanwhile (the work was another window's). Any thread.
  void reload_page();
  // Runs an event's script in the page shown now, as the bridge's deliveries do; main thread.
  void run_event(const std::string& script, std::function<void(bool ran)> done) {
    run_event_script(script, std::move(done));
  }

  std::optional<std::filesystem::path> pick_folder(const std::string& title) override;
  std::optional<std::filesystem::path> pick_file(const std::string& title,
                                                 const std::vector<FileFilter>& filters) override;

  Status add_child_view(const std::string& label, const LogicalRect& rect, const std::string& url,
                        NavigationHandler on_navigation) override;
  void close_child_view(const std::string& label) override;
  std::vector<std::string> child_view_labels() override;

  struct ChildView;

 private:
  explicit GtkShell(ShellConfig config);

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // Runs the task now when called on the main thread, else posts it.
  void on_main(std::function<void()> task);
  // Has the loop run the queued tasks once it is idle.
  void wake_main_loop();

  void create_main_window();
  void load_page();
  // The page's web process has ended: the page loads again, or the work gives up on the window.
  void page_process_ended(WebKitWebProcessTerminationReason reason);
  void give_up_on_page();
  // The page is gone: its calls, its child views and what waited on them end with it.
  void end_page();
  // Once the window is mapped on the screen, its next frame tells the in-place watch.
  void watch_for_map();
  void tell_in_place();
  void stage_off_screen();
  // The staged window, hidden, handed to the window manager at its place on the screen.
  void unstage();
  void bring_on_screen();
  // The staged window goes to its start place; main thread.
  void leave_stage();
  // Sends the window to the tray, or minimises it where no tray can hold the icon.
  void send_away_now();
  // Where the window is now; none while it is staged or hidden with no icon.
  std::optional<WindowPlace> place() const;
  // Tells the place watch once the window has settled, if it changed.
  void note_place();
  void cover_page();
  void uncover_page();
  bool covered() const;
  void page_view_drawn(GtkWidget* view, cairo_t* cr);
  void stop_watching_frame();
  void load_window_icons();
  GtkWidget* create_page_view();
  void create_launcher_tray();
  void serve(WebKitURISchemeRequest* request);
  bool from_own_page() const;
  // A message of the page on one of its channels; `reply` only on an answered channel.
  void page_message(PageChannel channel, JSCValue* message, WebKitScriptMessageReply* reply);
  void receive_invoke(JSCValue* message, WebKitScriptMessageReply* reply);
  // Runs an event's script in the page; `done` hears whether the page was there to run it.
  void run_event_script(const std::string& script, std::function<void(bool ran)> done);
  void page_painted();
  void begin_drag();
  void trace(const std::string& line) const;

  const ShellConfig shell_config_;
  const WindowConfig& config_;
  const std::thread::id main_thread_;
  const bool tracing_;
  MainTasks main_tasks_;

  std::function<void()> setup_hook_;
  PageLoadHook page_loaded_;
  std::optional<std::filesystem::path> page_data_dir_;
  WindowEventHandler window_events_;
  std::function<void()> page_end_handler_;
  PageWatch page_watch_;
  std::function<void(WindowPlace)> place_watch_;
  std::function<void()> in_place_watch_;

  // Main thread only.
  GObjectPtr<WebKitWebContext> page_context_;
  GObjectPtr<WebKitWebContext> child_context_;
  GObjectPtr<WebKitUserContentManager> page_content_;
  // What each page channel's signal handler is handed.
  struct ChannelLink {
    GtkShell* shell = nullptr;
    PageChannel channel{};
  };
  std::array<ChannelLink, PAGE_CHANNELS.size()> channel_links_{};
  TopLevelPtr window_;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* page_view_ = nullptr;
  GObjectPtr<GdkPixbuf> default_icon_;
  GObjectPtr<GtkStatusIcon> tray_;
  GObjectPtr<GtkWidget> tray_menu_;
  std::map<std::string, std::unique_ptr<ChildView>> child_views_;
  // The work gave up on this window, whose page ended too often.
  bool gave_up_ = false;
  PageCover cover_;
  // Watches for the end of the frame after which the cover goes.
  GdkFrameClock* uncover_clock_ = nullptr;
  gulong uncover_paint_ = 0;
  guint show_fallback_ = 0;
  // The window's way into its place: the map it waits for, then the frame drawn after it.
  gulong map_handler_ = 0;
  bool draw_after_map_ = false;
  GdkFrameClock* in_place_clock_ = nullptr;
  gulong in_place_paint_ = 0;
  bool told_in_place_ = false;
  WindowPlace start_place_ = WindowPlace::screen;
  std::optional<WindowPlace> told_place_;
  guint place_idle_ = 0;
  int exit_code_ = 0;
  std::atomic<bool> restart_requested_{false};
  bool loop_running_ = false;

  std::atomic<bool> window_exists_{false};
  std::atomic<bool> window_visible_{false};
  // Mapped off the screen until its page has painted its first screen.
  std::atomic<bool> staged_{false};
  std::atomic<bool> tray_created_{false};
  mutable std::mutex labels_mutex_;
  std::vector<std::string> child_labels_;

  // Last: its answers and deliveries reach the members above.
  PageDelivery delivery_;
  PageBridge& bridge_ = delivery_.bridge();
};

enum class MessageIcon { information, error };
// A modal box with OK and Cancel and no owner; true only for OK. Needs GTK initialised.
bool ask_ok_cancel(const std::string& text, MessageIcon icon);
// A modal box with two answers and no owner; true only for `retry` (closing it is `give_up`). None
// when it cannot be shown (no display): no one answered it.
std::optional<bool> ask_retry(const std::string& text, const std::string& retry, const std::string& give_up);

}  // namespace kavesk::gtk
