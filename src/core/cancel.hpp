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
#include <utility>
#include <variant>
#include <vector>

#include "core/locked.hpp"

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

// The one way a lower layer's failure (a request's, a transfer's, an installer fetch's) becomes an
// operation's: a failure that is a cancel ends the operation as Cancelled, any other becomes the text
// `text` makes of it. Each such failure type tells a cancel through an `is_cancel` overload beside it.
template <class LowerFailure, class Text>
std::unexpected<Failure> failure_from(const LowerFailure& failure, Text&& text) {
  if (is_cancel(failure)) return cancelled();
  return std::unexpected(Failure(std::invoke(std::forward<Text>(text), failure)));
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

// The cancel of the one running operation of its kind (the launch, the game download), where the
// command that cancels it finds it. Empty while none runs.
class CancelSlot {
 public:
  class Claim;

  // A fresh watch in the empty slot, held by the claim until it goes, or an empty claim when an
  // operation already holds the slot or `may_start` (asked under the slot's lock, only for an empty
  // slot) refuses: two starts never both pass.
  template <class F>
  [[nodiscard]] Claim claim(F&& may_start);
  [[nodiscard]] Claim claim();

  // Cancels the running operation; false when none runs. The watch is cancelled outside the lock:
  // the waits joined to it run their callbacks at once, and those may look at the slot.
  bool cancel() {
    const auto watch = watch_.copy();
    if (watch) watch->cancel();
    return watch != nullptr;
  }
  bool cancelled() const {
    return watch_.with([](const auto& watch) { return watch && watch->cancelled(); });
  }
  bool running() const {
    return watch_.with([](const auto& watch) { return watch != nullptr; });
  }
  // The running operation's token; one that never fires when none runs.
  std::stop_token token() const {
    return watch_.with([](const auto& watch) { return watch ? watch->token() : std::stop_token(); });
  }
  std::shared_ptr<CancelWatch> watch() const { return watch_.copy(); }

  // Runs `f(running)` with the slot held still: a change refused while the operation runs is decided
  // and made before the operation can start.
  template <class F>
  decltype(auto) while_held(F&& f) {
    return watch_.with(
        [&](std::shared_ptr<CancelWatch>& watch) { return std::forward<F>(f)(watch != nullptr); });
  }

 private:
  Locked<std::shared_ptr<CancelWatch>> watch_;
};

// The running operation's hold on its slot: the slot is empty again once the claim goes, however the
// operation ends (a return, a failure, an exception), so a stuck slot never refuses every later start.
// Its watchers see the watch gone, which is not a cancel.
class [[nodiscard]] CancelSlot::Claim {
 public:
  Claim() = default;
  Claim(Claim&& other) noexcept
      : slot_(std::exchange(other.slot_, nullptr)), watch_(std::move(other.watch_)) {}
  Claim& operator=(Claim&& other) noexcept {
    if (this != &other) {
      release();
      slot_ = std::exchange(other.slot_, nullptr);
      watch_ = std::move(other.watch_);
    }
    return *this;
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim() { release(); }

  // Whether the slot was given: false for a start that was refused.
  explicit operator bool() const { return watch_ != nullptr; }
  // The claimed watch; it stays readable after the release, so a cancel the operation saw stays seen.
  CancelWatch* operator->() const { return watch_.get(); }
  const std::shared_ptr<CancelWatch>& watch() const { return watch_; }

  // Empties the slot now rather than when the claim goes.
  void release() {
    if (slot_ == nullptr) return;
    slot_->watch_.with([&](std::shared_ptr<CancelWatch>& held) {
      if (held == watch_) held = nullptr;
    });
    slot_ = nullptr;
  }

 private:
  friend class CancelSlot;
  Claim(CancelSlot& slot, std::shared_ptr<CancelWatch> watch) : slot_(&slot), watch_(std::move(watch)) {}

  CancelSlot* slot_ = nullptr;
  std::shared_ptr<CancelWatch> watch_;
};

template <class F>
CancelSlot::Claim CancelSlot::claim(F&& may_start) {
  auto watch = watch_.with([&](std::shared_ptr<CancelWatch>& held) -> std::shared_ptr<CancelWatch> {
    if (held || !std::forward<F>(may_start)()) return nullptr;
    return held = std::make_shared<CancelWatch>();
  });
  if (!watch) return {};
  return Claim(*this, std::move(watch));
}

inline CancelSlot::Claim CancelSlot::claim() {
  return claim([] { return true; });
}

// The player's cancel of a step that starts over each time (the captcha of a registration). Unlike a
// slot it is never held and never refuses: each start renews it, and a cancel holds until the next
// start, so every later step of the start that was cancelled still sees it.
class RenewableCancel {
 public:
  // A fresh signal: an earlier cancel no longer counts.
  std::stop_token renew() {
    return source_.with([](std::stop_source& source) {
      source = std::stop_source();
      return source.get_token();
    });
  }
  // Cancelled outside the lock, for the same reason as a slot's cancel.
  void cancel() { source_.copy().request_stop(); }
  bool cancelled() const {
    return source_.with([](const std::stop_source& source) { return source.stop_requested(); });
  }
  std::stop_token token() const {
    return source_.with([](const std::stop_source& source) { return source.get_token(); });
  }

 private:
  Locked<std::stop_source> source_;
};

// Waits until the token is cancelled. A token that can never be cancelled (no watch, or a watch
// dropped without cancelling) makes this wait forever, which is what a caller racing it expects.
void wait_cancelled(std::stop_token token);

// Sleeps for the duration unless the token is cancelled first. Gives true when the full time passed.
bool sleep_for(std::chrono::milliseconds duration, std::stop_token token = {});

// A sleep that tests can replace so that time-based rules run without waiting.
using Sleeper = std::function<bool(std::chrono::milliseconds, std::stop_token)>;

}  // namespace kavesk
