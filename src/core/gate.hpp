#pragma once
// A one-permit gate. A step that must not overlap with another holds the permit for exactly as long
// as it runs; the permit gives the gate back when it goes out of scope.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>

namespace kavesk {

class Gate {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        gate_ = std::exchange(other.gate_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

   private:
    friend class Gate;
    explicit Permit(Gate* gate) : gate_(gate) {}
    void release() {
      if (gate_ != nullptr) std::exchange(gate_, nullptr)->give_back();
    }
    Gate* gate_;
  };

  // The permit when the gate is free now; none when another holder has it.
  std::optional<Permit> try_acquire() {
    std::lock_guard lock(mutex_);
    if (held_) return std::nullopt;
    held_ = true;
    return Permit(this);
  }

  // Waits for the permit; none when the token is cancelled first.
  std::optional<Permit> acquire(std::stop_token token = {}) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    const bool free = free_.wait(lock, token, [this] { return !held_; });
    --waiting_;
    if (!free) return std::nullopt;
    held_ = true;
    return Permit(this);
  }

  bool busy() const {
    std::lock_guard lock(mutex_);
    return held_;
  }

  // How many callers wait in acquire() now.
  int waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  void give_back() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    free_.notify_one();
  }

  mutable std::mutex mutex_;
  std::condition_variable_any free_;
  bool held_ = false;
  int waiting_ = 0;
};

}  // namespace kavesk
