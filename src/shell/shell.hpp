#pragma once
// The window layer as the launcher's logic sees it. gtk/ is the real window (GTK + WebKitGTK),
// headless/ a stand-in without a window for the host tool and the integration tests.
// Every member may be called from any thread unless it says otherwise.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.hpp"
#include "core/result.hpp"

namespace kavesk {

// A rectangle in logical (device-independent) pixels of the main window's page.
struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // "*.exe"
};

// Decides each navigation of a child view: true lets it happen. `by_player` tells a link the player
// activated from every other navigation (a script's, a form's, a reload).
using NavigationHandler = std::function<bool(const std::string& url, bool by_player)>;

// What a web view says started a navigation.
enum class NavigationKind { link_clicked, form_submitted, back_forward, reload, form_resubmitted, other };

// A navigation is the player's only when it follows a link the player's own pointer pressed. A script
// that navigates or clicks a link during or soon after any click still carries the click's gesture,
// and a script's click on a link is a clicked link too; only a pressed mouse button is the player's
// own (`mouse_button` 0: none).
constexpr bool navigation_by_player(NavigationKind kind, bool user_gesture, unsigned mouse_button) {
  return kind == NavigationKind::link_clicked && user_gesture && mouse_button != 0;
}

enum class WindowEvent {
  close_requested,
  focused,
};
// Decides what an event of the main window means; true prevents its default (the close).
using WindowEventHandler = std::function<bool(WindowEvent)>;

class Shell : public EventSink {
 public:
  // Sends an event to the page.
  void emit(std::string_view event, const nlohmann::json& payload) override = 0;

  // Runs the task on the main thread; fails with the shell's text when it cannot be posted (the
  // loop has ended). A task that is dropped without running is destroyed on whatever thread drops it.
  virtual Status post_to_main(std::function<void()> task) = 0;

  // --- the main window (label "main")
  virtual bool has_main_window() = 0;
  // Shows, restores and focuses the main window, and takes the tray icon down.
  virtual void show_main_window() = 0;
  virtual void minimize_main_window() = 0;
  // Asks the window to close through its normal close path (the close handler still decides).
  virtual void close_main_window() = 0;
  // Puts the tray icon up and hides the main window; where no tray can show the icon, minimises the
  // window instead (shell/tray.hpp, send_away).
  virtual void minimize_to_tray() = 0;
  virtual bool main_window_visible() = 0;
  // Whether the tray icon was ever created (it stays, shown or hidden, until the process ends).
  virtual bool has_tray_icon() = 0;
  virtual void hide_tray_icon() = 0;
  // Runs on the main window's close requests and focus changes; set once at start-up.
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;
  // Ends the event loop; the process exits with the code.
  virtual void exit(int code) = 0;
  // Ends the event loop as exit(0) does, and has the launcher start again once this process has let
  // go of what it holds (the single-instance lock among them).
  virtual void restart() = 0;

  // --- the page
  // Runs on the main thread each time the page ends under the window (its web process died), before
  // a page loads in its place: what belonged to that page alone ends with it. The shell closes the
  // page's child views itself. Set once at start-up.
  virtual void set_page_end_handler(std::function<void()> handler) = 0;

  // --- dialogs: run on the main thread only (see ask_on_main_thread)
  virtual std::optional<std::filesystem::path> pick_folder(const std::string& title) = 0;
  virtual std::optional<std::filesystem::path> pick_file(const std::string& title,
                                                         const std::vector<FileFilter>& filters) = 0;

  // --- child web views laid over the page
  virtual Status add_child_view(const std::string& label, const LogicalRect& rect, const std::string& url,
                                NavigationHandler on_navigation) = 0;
  virtual void close_child_view(const std::string& label) = 0;
  virtual std::vector<std::string> child_view_labels() = 0;
};

}  // namespace kavesk
