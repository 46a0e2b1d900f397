#pragma once
// CancelWatch: a one-way cancel signal. The owner cancels once; workers hold its token and check it,
// or wait on it. Every wait that a cancel may interrupt takes the token, so a cancel reaches a sleep,
// a retry wait, a gate wait or a transfer at once.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace kavesk {

class CancelWatch {
 public:
  void cancel() { source_.request_stop(); }
  bool cancelled() const { return source_.stop_requested(); }
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
};

// The one error an operation ends with when it was cancelled (by the player, or because the launcher
// shuts down). A cancel is never a failure text of its own: the caller decides what the player reads.
struct Cancelled {
  friend bool operator==(Cancelled, Cancelled) = default;
};

// How an operation that can be cancelled ends when it does not succeed: the player's text, or the
// cancel. `return fail(text)` works in such an operation as in any other; `return cancelled()` ends it.
using Failure = std::variant<std::string, Cancelled>;
template <class T>
using Cancellable = std::expected<T, Failure>;
using CancellableStatus = Cancellable<void>;

inline std::unexpected<Failure> cancelled() {
  return std::unexpected(Failure(Cancelled{}));
}
inline bool is_cancelled(const Failure& failure) {
  return std::holds_alternative<Cancelled>(failure);
}

// A cancel signal joined to others: it fires when cancel() is called or when any token it was built
// from fires (the launcher's shutdown and the player's own cancel, say). Work under it takes token().
class CancelScope {
 public:
  CancelScope(std::initializer_list<std::stop_token> joined = {});
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  void cancel() { source_.request_stop(); }
  bool cancelled() const { return source_.stop_requested(); }
  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Forward {
    std::stop_source* target;
    void operator()() const { target->request_stop(); }
  };
  std::stop_source source_;
  // Declared after source_, so they are gone before it is.
  std::vector<std::unique_ptr<std::stop_callback<Forward>>> links_;
};

// Waits until the token is cancelled. A token that can never be cancelled (no watch, or a watch
// dropped without cancelling) makes this wait forever, which is what a caller racing it expects.
void wait_cancelled(std::stop_token token);

// Sleeps for the duration unless the token is cancelled first. Gives true when the full time passed.
bool sleep_for(std::chrono::milliseconds duration, std::stop_token token = {});

// A sleep that tests can replace so that time-based rules run without waiting.
using Sleeper = std::function<bool(std::chrono::milliseconds, std::stop_token)>;

}  // namespace kavesk
