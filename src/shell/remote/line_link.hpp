#pragma once
// One end of the socket between the work's process and the window's: JSON objects, one a line, read
// on a thread of the link's own and written on another. The other end may vanish at any moment (its
// process aborted), or stop reading (stopped, wedged, dumping core): a sender never waits for it. What
// is sent waits in a queue of the link's; a far end that takes nothing of it for a while, or lets it
// grow past its bound, is taken as ended, as one whose socket closed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/unique_fd.hpp"
#include "shell/remote/window_ops.hpp"

namespace kavesk {

class LineLink {
 public:
  using OnMessage = std::function<void(nlohmann::json message)>;
  using OnClosed = std::function<void()>;

  // A line longer than this is no message of ours: the link is taken as broken.
  static constexpr std::size_t LONGEST_LINE = 64u << 20;

  struct Limits {
    // How long the far end may take nothing while something waits to go to it. Its reader only parses
    // and hands over, so a pause of seconds is no busy window but a stopped or wedged one; the
    // deadline is long enough for a machine that swaps, short enough that a stopped window is
    // replaced while the player still waits for it.
    std::chrono::milliseconds stall = std::chrono::seconds(10);
    // How many bytes may wait to go: any one line the far end takes fits in an empty queue.
    std::size_t queued = LONGEST_LINE;
  };

  // Starts reading at once. `on_message` runs for each object in the order sent, on the reader
  // thread; `on_closed` once, on one of the link's threads, when the other end is gone, sent what is
  // no message, or is taken as ended by the limits, but never once the link is being let go (its
  // owner ends it then). The link's end closes its socket, so that the other end hears it as well.
  LineLink(UniqueFd socket, OnMessage on_message, OnClosed on_closed);
  LineLink(UniqueFd socket, OnMessage on_message, OnClosed on_closed, Limits limits);
  // Gives what waits to go up to the stall deadline to leave, then stops both threads and closes the
  // socket; never from the link's own callbacks.
  ~LineLink();
  LineLink(const LineLink&) = delete;
  LineLink& operator=(const LineLink&) = delete;

  // Any thread; never waits for the far end. False once the link has ended (or ends by this message
  // passing the queue's bound).
  bool send(const nlohmann::json& message);

 private:
  void read_lines();
  void write_lines();
  // Once, from either thread: the socket is shut and the end reported.
  void end();

  UniqueFd socket_;
  const OnMessage on_message_;
  const OnClosed on_closed_;
  const Limits limits_;

  std::mutex mutex_;
  std::condition_variable wake_;
  // What waits to go: bytes from `sent_` on.
  std::string outgoing_;
  std::size_t sent_ = 0;
  bool overflowed_ = false;
  bool closing_ = false;
  std::atomic<bool> ended_{false};

  // Last: they use the members above.
  std::jthread writer_;
  std::jthread reader_;
};

// What a message of the link asks for: its "op", empty when it has none.
inline std::string op_of(const nlohmann::json& message) {
  const auto op = message.find(window_keys::op);
  return op != message.end() && op->is_string() ? op->get<std::string>() : std::string();
}

// A question's id; 0, which no question has, when there is none.
inline std::uint64_t id_of(const nlohmann::json& message) {
  const auto id = message.find(window_keys::id);
  return id != message.end() && id->is_number_unsigned() ? id->get<std::uint64_t>() : 0;
}

}  // namespace kavesk
