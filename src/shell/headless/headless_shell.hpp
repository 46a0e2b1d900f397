#pragma once
// A shell without a window: what the page would see (events) and what the window would do (show,
// hide, tray, dialogs, views) is reported to a listener as JSON objects. Dialogs take their answers
// from a queue the caller fills. The host tool and the integration tests run the core behind it.

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "shell/main_tasks.hpp"
#include "shell/page_bridge.hpp"
#include "shell/shell.hpp"

namespace kavesk {

class HeadlessShell : public Shell {
 public:
  using Listener = std::function<void(const nlohmann::json& line)>;

  explicit HeadlessShell(Listener listener);
  ~HeadlessShell() override;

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

  std::optional<std::filesystem::path> pick_folder(const std::string& title) override;
  std::optional<std::filesystem::path> pick_file(const std::string& title,
                                                 const std::vector<FileFilter>& filters) override;

  Status add_child_view(const std::string& label, const LogicalRect& rect, const std::string& url,
                        NavigationHandler on_navigation) override;
  void close_child_view(const std::string& label) override;
  std::vector<std::string> child_view_labels() override;

  // --- driven by the host or a test
  // The calls of the page this shell stands in for, read and answered by its bridge as a window's
  // page's are. receive_call may come from any thread; the answer comes on the shell's main thread.
  void set_invoke_handler(InvokeHandler handler);
  void receive_call(nlohmann::json call, PageBridge::Answer answer);
  // Waits until the tasks posted to the main thread so far have run.
  void wait_main_idle();
  // The answer of the next dialog; none means the player closed it without a choice.
  void queue_dialog_answer(std::optional<std::filesystem::path> answer);
  // Simulates a navigation in a child view, by the player or by a script; gives whether its handler
  // let it happen (false when there is no such view).
  bool navigate_child_view(const std::string& label, const std::string& url, bool by_player = true);
  // Plays the page's end on the main thread as a window's page ends (its calls dropped, its child
  // views closed, the page end handler run), and a new page that listens at once; returns once done.
  void end_page();
  // Ends the simulated main loop: later posts fail, queued tasks are dropped without running.
  void stop_main_loop();
  std::optional<int> exit_code() const;
  bool restart_requested() const;

 private:
  void report(nlohmann::json line);
  std::optional<std::filesystem::path> next_dialog_answer(nlohmann::json request);

  Listener listener_;
  // No page to wait for: the listener takes every event as it is sent.
  PageBridge bridge_;
  mutable std::mutex mutex_;
  std::deque<std::optional<std::filesystem::path>> dialog_answers_;
  std::map<std::string, NavigationHandler> views_;
  bool window_open_ = true;
  bool window_visible_ = true;
  bool tray_created_ = false;
  bool tray_visible_ = false;
  WindowEventHandler window_events_;
  std::function<void()> page_end_handler_;
  std::optional<int> exit_code_;
  bool restart_requested_ = false;
  MainTasks main_tasks_;
  // Last: it runs the queue above.
  std::thread main_thread_;
};

}  // namespace kavesk
