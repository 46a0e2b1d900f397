#pragma once
// The main thread's task queue, the same under every window layer: any thread posts, the main thread
// runs what is queued, in order. Once closed, posts fail and what is still queued is dropped without
// running. A backend supplies only how its main thread is woken.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "core/result.hpp"

namespace kavesk {

class MainTasks {
 public:
  // `wake` runs when a post finds no run pending, outside the lock: the backend then has its main
  // thread call run_queued. Without it the main thread waits in wait_and_run.
  explicit MainTasks(std::function<void()> wake = nullptr);

  // Fails with the shell's text once the queue is closed (the loop has ended).
  Status post(std::function<void()> task);
  // Runs every task queued now, in order; on the main thread.
  void run_queued();
  // Waits for tasks and runs them; gives false once the queue is closed. For a main thread of its own.
  bool wait_and_run();
  // The same, waiting no later than `until` (a timer of the main thread's own falls due then).
  bool wait_and_run_until(std::chrono::steady_clock::time_point until);
  // Later posts fail; the queued tasks are destroyed without running.
  void close();

 private:
  std::deque<std::function<void()>> take();

  const std::function<void()> wake_;
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> tasks_;
  bool open_ = true;
  bool run_pending_ = false;
};

}  // namespace kavesk
