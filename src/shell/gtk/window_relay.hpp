#pragma once
// The window's process: the GTK shell, with the page's protocol carried on to the work's process
// over the socket it was started with (shell/remote/remote_shell.hpp says why and how). What the
// work asks of the window runs on the window's main thread; what the window asks of the work (may a
// page that ended load again, may a child view navigate) waits for its reply, which the link's
// reader hears. The work's end gone, the window ends.

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/unique_fd.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/remote/line_link.hpp"
#include "shell/remote/window_ops.hpp"

namespace kavesk::gtk {

class WindowRelay {
 public:
  // Sets the shell's handlers; the shell must outlive the relay.
  WindowRelay(GtkShell& shell, UniqueFd link);
  ~WindowRelay();

  // Runs the shell's loop, then tells the work the window's loop ended by the player's hand (unless
  // the work asked for it or is gone); gives the loop's exit code.
  int run();

 private:
  void received(nlohmann::json message);
  void handle(const nlohmann::json& message);
  // A question to the work, waited for at most `wait`; none when it did not come.
  std::optional<nlohmann::json> ask(nlohmann::json question, std::chrono::milliseconds wait);
  void send_reply(const nlohmann::json& id, nlohmann::json reply);

  GtkShell& shell_;
  bool told_to_exit_ = false;  // main thread

  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void(InvokeResult)>> calls_;
  std::map<std::uint64_t, std::shared_ptr<std::promise<nlohmann::json>>> questions_;

  // Ends the process if its loop has not ended a while after the work's end was heard.
  std::jthread orphan_end_;

  // Last: its reader reaches the members above.
  std::unique_ptr<LineLink> link_;
};

}  // namespace kavesk::gtk
