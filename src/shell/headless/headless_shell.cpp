/*
 * Stands in for a window shell without one: each window action updates flags under `mutex_` and
 * reports a JSON line to the listener, and the page bridge starts listening, so each event goes
 * straight out as an `{"event", "payload"}` line. A thread of its own plays the main thread,
 * running `main_tasks_` until `stop_main_loop` closes it. Page calls and the page's end are posted
 * to that thread, because the bridge keeps its waiting calls there. Handlers are copied under the
 * lock and called outside it, so they may call back into the shell.
 */
#include "shell/headless/headless_shell.hpp"

#include <future>
#include <memory>

namespace kavesk {

using Json = nlohmann::json;

// Members start in declaration order and `main_thread_` is declared last, so the queue and bridge
// exist before the thread starts running tasks.
HeadlessShell::HeadlessShell(Listener listener)
    : listener_(std::move(listener)),
      bridge_(
          [this](const PageBridge::Sent& sent) {
            report(Json{{"event", sent.event}, {"payload", sent.payload}});
          },
          [this](std::function<void()> task) { return post_to_main(std::move(task)); },
          PageBridge::Start::listening),
      main_thread_([this] {
        // `wait_and_run` gives false only once `close` has run, which ends this thread.
        while (main_tasks_.wait_and_run()) {
        }
      }) {}

HeadlessShell::~HeadlessShell() {
  // Joining here, before the members are destroyed, keeps the thread from running a task against a
  // half-destroyed bridge or queue.
  stop_main_loop();
}

void HeadlessShell::report(Json line) {
  // With no listener, reports are dropped.
  if (listener_) listener_(line);
}

void HeadlessShell::emit(std::string_view event, const Json& payload) {
  bridge_.emit(event, payload);
}

Status HeadlessShell::post_to_main(std::function<void()> task) {
  return main_tasks_.post(std::move(task));
}

void HeadlessShell::set_invoke_handler(InvokeHandler handler) {
  bridge_.set_invoke_handler(std::move(handler));
}

void HeadlessShell::receive_call(Json call, PageBridge::Answer answer) {
  // The bridge keeps the waiting calls on the main thread.
  (void)post_to_main([this, call = std::move(call), answer = std::move(answer)]() mutable {
    // Once the loop is closed the post fails, and this task, with the answer it holds, is
    // destroyed without the answer ever being called.
    bridge_.receive_call(call, std::move(answer));
  });
}

void HeadlessShell::wait_main_idle() {
  // On the main thread itself the queued task could never run while this waits, so it returns at
  // once.
  if (std::this_thread::get_id() == main_thread_.get_id()) return;
  // The promise is shared so that if `close` drops the queued task, the promise dies unfulfilled
  // and `get` throws `future_error` rather than blocking.
  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  if (!post_to_main([ran] { ran->set_value(); })) return;
  try {
    done.get();
  } catch (const std::future_error&) {
    // The loop ended with the task queued: nothing more will run.
  }
}

void HeadlessShell::stop_main_loop() {
  main_tasks_.close();
  // A task that calls this runs on the main thread, which cannot join itself; the queue is still
  // closed, so its loop ends after that task.
  if (main_thread_.joinable() && main_thread_.get_id() != std::this_thread::get_id()) main_thread_.join();
}

bool HeadlessShell::has_main_window() {
  std::lock_guard lock(mutex_);
  return window_open_;
}

void HeadlessShell::show_main_window() {
  {
    std::lock_guard lock(mutex_);
    window_visible_ = true;
    tray_visible_ = false;
  }
  report(Json{{"shell", "show"}});
}
void HeadlessShell::minimize_main_window() {
  report(Json{{"shell", "minimize"}});
}

void HeadlessShell::close_main_window() {
  WindowEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = window_events_;
  }
  // A handler giving true keeps the window open and nothing is reported.
  if (handler && handler(WindowEvent::close_requested)) return;
  {
    std::lock_guard lock(mutex_);
    window_open_ = false;
  }
  report(Json{{"shell", "close"}});
}

void HeadlessShell::minimize_to_tray() {
  {
    std::lock_guard lock(mutex_);
    tray_created_ = true;
    tray_visible_ = true;
    window_visible_ = false;
  }
  // The tray line comes before the hide line.
  report(Json{{"shell", "tray"}});
  report(Json{{"shell", "hide"}});
}

bool HeadlessShell::main_window_visible() {
  std::lock_guard lock(mutex_);
  // A closed window reads as hidden even when it was last shown.
  return window_open_ && window_visible_;
}

bool HeadlessShell::has_tray_icon() {
  std::lock_guard lock(mutex_);
  // Stays true after `hide_tray_icon`, which clears only `tray_visible_`.
  return tray_created_;
}

void HeadlessShell::hide_tray_icon() {
  std::lock_guard lock(mutex_);
  tray_visible_ = false;
}

void HeadlessShell::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(mutex_);
  window_events_ = std::move(handler);
}

void HeadlessShell::set_page_end_handler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  page_end_handler_ = std::move(handler);
}

void HeadlessShell::end_page() {
  (void)post_to_main([this] {
    bridge_.page_ended();
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      handler = page_end_handler_;
    }
    if (handler) handler();
    // The labels are copied first because `close_child_view` takes the lock and erases from
    // `views_`.
    for (const auto& label : child_view_labels()) close_child_view(label);
    report(Json{{"shell", "pageEnded"}});
    bridge_.page_listening();
  });
  // Tasks run in order, so this returns once the task above has run.
  wait_main_idle();
}

void HeadlessShell::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }
  report(Json{{"shell", "exit"}, {"code", code}});
}

void HeadlessShell::restart() {
  {
    std::lock_guard lock(mutex_);
    // A restart also records an exit code of 0.
    exit_code_ = 0;
    restart_requested_ = true;
  }
  report(Json{{"shell", "restart"}});
}

bool HeadlessShell::restart_requested() const {
  std::lock_guard lock(mutex_);
  return restart_requested_;
}

std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void HeadlessShell::queue_dialog_answer(std::optional<std::filesystem::path> answer) {
  std::lock_guard lock(mutex_);
  dialog_answers_.push_back(std::move(answer));
}

std::optional<std::filesystem::path> HeadlessShell::next_dialog_answer(Json request) {
  std::optional<std::filesystem::path> answer;
  {
    std::lock_guard lock(mutex_);
    // An empty queue gives none, which reads as the player closing the dialog without a choice.
    if (!dialog_answers_.empty()) {
      answer = std::move(dialog_answers_.front());
      dialog_answers_.pop_front();
    }
  }
  // A folder dialog is reported as `{"kind":"folder","title":…,"shell":"dialog"}`.
  request["shell"] = "dialog";
  report(std::move(request));
  return answer;
}

std::optional<std::filesystem::path> HeadlessShell::pick_folder(const std::string& title) {
  return next_dialog_answer(Json{{"kind", "folder"}, {"title", title}});
}

std::optional<std::filesystem::path> HeadlessShell::pick_file(const std::string& title,
                                                              const std::vector<FileFilter>& filters) {
  Json list = Json::array();
  for (const auto& f : filters) list.push_back(Json{{"name", f.name}, {"patterns", f.patterns}});
  return next_dialog_answer(Json{{"kind", "file"}, {"title", title}, {"filters", list}});
}

Status HeadlessShell::add_child_view(const std::string& label, const LogicalRect& rect,
                                     const std::string& url, NavigationHandler on_navigation) {
  {
    std::lock_guard lock(mutex_);
    // A taken label fails without a report and keeps the first view's handler.
    if (views_.contains(label)) return fail("a web view with label `" + label + "` already exists");
    views_.emplace(label, std::move(on_navigation));
  }
  report(Json{{"shell", "view"},
              {"label", label},
              {"url", url},
              {"rect", {{"x", rect.x}, {"y", rect.y}, {"width", rect.width}, {"height", rect.height}}}});
  return {};
}

void HeadlessShell::close_child_view(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    // An unknown label reports nothing.
    if (views_.erase(label) == 0) return;
  }
  report(Json{{"shell", "closeView"}, {"label", label}});
}

std::vector<std::string> HeadlessShell::child_view_labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, handler] : views_) labels.push_back(label);
  return labels;
}

bool HeadlessShell::navigate_child_view(const std::string& label, const std::string& url, bool by_player) {
  NavigationHandler handler;
  {
    std::lock_guard lock(mutex_);
    const auto it = views_.find(label);
    if (it == views_.end()) return false;
    handler = it->second;
  }
  // A view without a handler lets every navigation happen.
  return handler ? handler(url, by_player) : true;
}

}  // namespace kavesk
