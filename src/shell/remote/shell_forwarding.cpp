// The Shell interface of the remote shell: what the work asks of the window, forwarded over its link
// (remote_shell.cpp keeps the window's process, its starts and ends).

#include <iostream>

#include "shell/remote/remote_shell.hpp"

namespace kavesk {

using Json = nlohmann::json;

// The hook is only stored here; setting it again replaces the earlier one.
void RemoteShell::set_setup_hook(std::function<void()> hook) {
  setup_hook_ = std::move(hook);
}
// Page calls are handled by bridge_, so the handler is passed on to it rather than kept in a
// member of this class.
void RemoteShell::set_invoke_handler(InvokeHandler handler) {
  bridge_.set_invoke_handler(std::move(handler));
}
void RemoteShell::set_idle_check(std::function<bool()> nothing_to_lose) {
  nothing_to_lose_ = std::move(nothing_to_lose);
}
void RemoteShell::set_window_event_handler(WindowEventHandler handler) {
  window_events_ = std::move(handler);
}
void RemoteShell::set_page_end_handler(std::function<void()> handler) {
  page_end_handler_ = std::move(handler);
}

void RemoteShell::emit(std::string_view event, const Json& payload) {
  bridge_.emit(event, payload);
}

Status RemoteShell::post_to_main(std::function<void()> task) {
  return main_tasks_.post(std::move(task));
}

// The main window counts as present exactly while link_ is non-null. The read is taken under
// link_mutex_, so the answer is a snapshot: a window counted here may be gone before a following
// send runs.
bool RemoteShell::has_main_window() {
  std::lock_guard lock(link_mutex_);
  return link_ != nullptr;
}

void RemoteShell::show_main_window() {
  show_on({});
}

void RemoteShell::minimize_main_window() {
  // Minimising and sending to the tray go through send_to_place with the WindowPlace that goes
  // with the message. Close and hide_tray use plain send and drop its result.
  send_to_place(WindowPlace::minimized, Json{{window_keys::op, window_ops::minimize}});
}
void RemoteShell::close_main_window() {
  (void)send(Json{{window_keys::op, window_ops::close}});
}
void RemoteShell::minimize_to_tray() {
  send_to_place(WindowPlace::tray, Json{{window_keys::op, window_ops::to_tray}});
}
void RemoteShell::hide_tray_icon() {
  (void)send(Json{{window_keys::op, window_ops::hide_tray}});
}
// visible_ and tray_ are answered from the values held under mirror_mutex_, without a round trip
// to the window's process.
bool RemoteShell::main_window_visible() {
  std::lock_guard lock(mirror_mutex_);
  return visible_;
}
bool RemoteShell::has_tray_icon() {
  std::lock_guard lock(mirror_mutex_);
  return tray_;
}

// Every path into end runs it on the main thread, so exiting_ makes a second exit or restart a
// no-op. The steps run in order: the code is stored, the window is told to exit, and only then is
// main_tasks_ closed.
void RemoteShell::exit(int code) {
  auto end = [this, code] {
    if (exiting_) return;
    exiting_ = true;
    exit_code_ = code;
    (void)send(Json{{window_keys::op, window_ops::exit}});
    main_tasks_.close();
  };
  // Off the main thread the lambda is posted rather than run, so exiting_ and exit_code_ are still
  // touched only by the main thread.
  if (on_main_thread()) {
    end();
  } else {
    (void)post_to_main(std::move(end));
  }
}

// restart_requested_ is set before exit(0), so a restart ends with the same code as a plain exit.
void RemoteShell::restart() {
  restart_requested_ = true;
  exit(0);
}

// Blocks in ask_and_wait until the window answers. A missing reply, a reply without value, or a
// non-string value all give nullopt, so callers cannot tell these cases apart.
std::optional<std::filesystem::path> RemoteShell::pick_folder(const std::string& title) {
  const auto reply = ask_and_wait(Json{{window_keys::op, window_ops::dialog},
                                       {window_keys::kind, window_values::folder},
                                       {window_keys::title, title}});
  if (!reply || !reply->contains(window_keys::value) || !(*reply)[window_keys::value].is_string())
    return std::nullopt;
  return std::filesystem::path((*reply)[window_keys::value].get<std::string>());
}

std::optional<std::filesystem::path> RemoteShell::pick_file(const std::string& title,
                                                            const std::vector<FileFilter>& filters) {
  // Each filter goes out as {name, patterns}. An empty filter list still sends an empty array
  // under filters.
  Json list = Json::array();
  for (const auto& filter : filters)
    list.push_back(Json{{window_keys::name, filter.name}, {window_keys::patterns, filter.patterns}});
  const auto reply = ask_and_wait(Json{{window_keys::op, window_ops::dialog},
                                       {window_keys::kind, window_values::file},
                                       {window_keys::title, title},
                                       {window_keys::filters, std::move(list)}});
  if (!reply || !reply->contains(window_keys::value) || !(*reply)[window_keys::value].is_string())
    return std::nullopt;
  return std::filesystem::path((*reply)[window_keys::value].get<std::string>());
}

Status RemoteShell::add_child_view(const std::string& label, const LogicalRect& rect, const std::string& url,
                                   NavigationHandler on_navigation) {
  {
    // In place before the view can navigate.
    std::lock_guard lock(mirror_mutex_);
    navigation_[label] = std::move(on_navigation);
  }
  const auto reply = ask_and_wait(Json{{window_keys::op, window_ops::add_view},
                                       {window_keys::label, label},
                                       {window_keys::rect,
                                        {{window_keys::x, rect.x},
                                         {window_keys::y, rect.y},
                                         {window_keys::width, rect.width},
                                         {window_keys::height, rect.height}}},
                                       {window_keys::url, url}});
  std::lock_guard lock(mirror_mutex_);
  // Both a null reply and one carrying error undo the handler registered above. The lock is held
  // across the check, so the erase and the push into labels_ happen under one lock.
  if (!reply || reply->contains(window_keys::error)) {
    navigation_.erase(label);
    // The window's own error text is used when present; for example {error: "bad url"} fails with
    // "bad url".
    return fail(reply ? reply->value(window_keys::error, std::string("the view failed"))
                      : std::string("the main window does not exist"));
  }
  // labels_ is a vector, so a label added twice is listed twice. navigation_[label] keeps only the
  // latest handler.
  labels_.push_back(label);
  return {};
}

void RemoteShell::close_child_view(const std::string& label) {
  {
    std::lock_guard lock(mirror_mutex_);
    // std::erase drops every copy of the label. The close message is sent even for a label that
    // was never added.
    std::erase(labels_, label);
    navigation_.erase(label);
  }
  (void)send(Json{{window_keys::op, window_ops::close_view}, {window_keys::label, label}});
}

// Returns a copy made under the lock, so the caller can walk it while views are added or closed.
std::vector<std::string> RemoteShell::child_view_labels() {
  std::lock_guard lock(mirror_mutex_);
  return labels_;
}

}  // namespace kavesk
