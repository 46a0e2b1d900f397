#pragma once
// One end of the socket between the work's process and the window's: JSON objects, one a line, read
// on a thread of the link's own. The other end may vanish at any moment (its process aborted): a
// write then fails quietly, and the reader hears the end once and stops.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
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

// What a message of the link asks for: its "op", empty when it has none.
inline std::string op_of(const nlohmann::json& message) {
  const auto op = message.find("op");
  return op != message.end() && op->is_string() ? op->get<std::string>() : std::string();
}

// A question's id; 0, which no question has, when there is none.
inline std::uint64_t id_of(const nlohmann::json& message) {
  const auto id = message.find("id");
  return id != message.end() && id->is_number_unsigned() ? id->get<std::uint64_t>() : 0;
}

}  // namespace kavesk
