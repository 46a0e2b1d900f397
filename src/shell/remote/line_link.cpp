#include "shell/remote/line_link.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "core/json_record.hpp"

namespace kavesk {

LineLink::LineLink(UniqueFd socket, OnMessage on_message, OnClosed on_closed)
    : socket_(std::move(socket)),
      on_message_(std::move(on_message)),
      on_closed_(std::move(on_closed)),
      reader_([this] { read_lines(); }) {}

LineLink::~LineLink() {
  // Wakes a reader blocked in its read; the descriptor itself closes only after the reader has gone.
  ::shutdown(socket_.get(), SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
}

bool LineLink::send(const nlohmann::json& message) {
  std::string line = json::dump_compact(message);
  line += '\n';
  std::lock_guard lock(write_mutex_);
  std::size_t sent = 0;
  while (sent < line.size()) {
    // No SIGPIPE: a window that died must not take the work with it.
    const ssize_t n = ::send(socket_.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void LineLink::read_lines() {
  std::string pending;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      auto message = json::parse_strict(std::string_view(pending).substr(start, end - start));
      if (!message || !message->is_object()) {
        on_closed_();
        return;
      }
      on_message_(std::move(*message));
    }
    pending.erase(0, start);
    if (pending.size() > LONGEST_LINE) break;
  }
  on_closed_();
}

}  // namespace kavesk
