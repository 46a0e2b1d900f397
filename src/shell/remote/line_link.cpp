#include "shell/remote/line_link.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <string>

#include "core/json_record.hpp"

namespace kavesk {

namespace {

// Sent bytes are dropped from the queue's front once they are this many and at least half of it, so
// that dropping them costs no more than sending them did.
constexpr std::size_t drop_sent_from = 64u << 10;

}  // namespace

LineLink::LineLink(UniqueFd socket, OnMessage on_message, OnClosed on_closed)
    : LineLink(std::move(socket), std::move(on_message), std::move(on_closed), Limits{}) {}

LineLink::LineLink(UniqueFd socket, OnMessage on_message, OnClosed on_closed, Limits limits)
    : socket_(std::move(socket)),
      on_message_(std::move(on_message)),
      on_closed_(std::move(on_closed)),
      limits_(limits),
      writer_([this] { write_lines(); }),
      reader_([this] { read_lines(); }) {}

LineLink::~LineLink() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  // Wakes a reader blocked in its read; the descriptor itself closes only after the reader has gone.
  ::shutdown(socket_.get(), SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
}

bool LineLink::send(const nlohmann::json& message) {
  std::string line = json::dump_compact(message);
  line += '\n';
  {
    std::lock_guard lock(mutex_);
    if (ended_ || overflowed_ || closing_) return false;
    if (outgoing_.size() - sent_ + line.size() > limits_.queued) {
      // Reported by the link's threads, which the shut socket wakes: the caller may hold locks an
      // end's handler takes.
      overflowed_ = true;
      ::shutdown(socket_.get(), SHUT_RDWR);
      return false;
    }
    outgoing_ += line;
  }
  wake_.notify_all();
  return true;
}

void LineLink::write_lines() {
  const int fd = socket_.get();
  std::unique_lock lock(mutex_);
  // Since when the far end has taken nothing while something waited for it.
  auto waiting_since = std::chrono::steady_clock::now();
  for (;;) {
    if (sent_ == outgoing_.size()) {
      wake_.wait(lock, [&] { return sent_ < outgoing_.size() || overflowed_ || closing_ || ended_; });
      waiting_since = std::chrono::steady_clock::now();
    }
    if (ended_) return;
    if (overflowed_) break;
    // Closing, and all of it sent.
    if (sent_ == outgoing_.size()) return;
    // Never waits, so the lock may be held: senders only append.
    const ssize_t n =
        ::send(fd, outgoing_.data() + sent_, outgoing_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent_ += static_cast<std::size_t>(n);
      waiting_since = std::chrono::steady_clock::now();
      if (sent_ == outgoing_.size()) {
        outgoing_.clear();
        sent_ = 0;
      } else if (sent_ >= drop_sent_from && 2 * sent_ >= outgoing_.size()) {
        outgoing_.erase(0, sent_);
        sent_ = 0;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A window that died: no SIGPIPE (MSG_NOSIGNAL) must take the work with it, and the end is its.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(waiting_since + limits_.stall -
                                                                   std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    lock.unlock();
    // An end heard by the reader shuts the socket, which wakes this wait.
    pollfd writable{fd, POLLOUT, 0};
    (void)::poll(&writable, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    lock.lock();
  }
  lock.unlock();
  end();
}

void LineLink::end() {
  bool let_go = false;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    // Whoever lets the link go knows of its end: an end it makes meanwhile is not reported to it.
    let_go = closing_;
  }
  wake_.notify_all();
  ::shutdown(socket_.get(), SHUT_RDWR);
  if (!let_go) on_closed_();
}

void LineLink::read_lines() {
  std::string pending;
  // Where the search for a line's end goes on: each byte is searched once.
  std::size_t searched = 0;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t newline; (newline = pending.find('\n', searched)) != std::string::npos;
         start = searched = newline + 1) {
      auto message = json::parse_strict(std::string_view(pending).substr(start, newline - start));
      if (!message || !message->is_object() || ended_) {
        end();
        return;
      }
      on_message_(std::move(*message));
    }
    // Only what this read brought is moved here: an earlier unfinished line had no end in it.
    pending.erase(0, start);
    searched = pending.size();
    if (pending.size() > LONGEST_LINE) break;
  }
  end();
}

}  // namespace kavesk
