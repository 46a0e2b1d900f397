#pragma once
// One end of the socket between the work's process and the window's: JSON objects, one a line, read
// on a thread of the link's own. The other end may vanish at any moment (its process aborted): a
// write then fails quietly, and the reader hears the end once and stops.

#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/unique_fd.hpp"

namespace kavesk {

class LineLink {
 public:
  using OnMessage = std::function<void(nlohmann::json message)>;
  using OnClosed = std::function<void()>;

  // A line longer than this is no message of ours: the link is taken as broken.
  static constexpr std::size_t LONGEST_LINE = 64u << 20;

  // Starts reading at once. `on_message` runs for each object in the order sent, `on_closed` once
  // when the other end is gone or sent what is no message; both on the link's reader thread.
  LineLink(UniqueFd socket, OnMessage on_message, OnClosed on_closed);
  // Stops the reader and closes the socket; never from the reader's own callbacks.
  ~LineLink();
  LineLink(const LineLink&) = delete;
  LineLink& operator=(const LineLink&) = delete;

  // Any thread; false once the other end is gone.
  bool send(const nlohmann::json& message);

 private:
  void read_lines();

  UniqueFd socket_;
  const OnMessage on_message_;
  const OnClosed on_closed_;
  std::mutex write_mutex_;
  // Last: it reads through the members above.
  std::jthread reader_;
};

}  // namespace kavesk
