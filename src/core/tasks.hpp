#pragma once
// Task commands and background work each run on a thread of their own. The runner keeps the threads
// so that shutting down can ask them to stop and wait for them.

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kavesk {

class TaskRunner {
 public:
  TaskRunner() = default;
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  ~TaskRunner();

  // Starts the task on a new thread. The token is cancelled when the runner shuts down.
  void spawn(std::function<void(std::stop_token)> task);

  // Waits until every task that was spawned has ended (tasks may spawn more while it waits).
  void wait_idle();

  // Asks every running task to stop and waits for all of them.
  void shutdown();

 private:
  void reap_finished();

  std::mutex mutex_;
  std::condition_variable idle_;
  std::list<std::jthread> threads_;
  std::list<std::thread::id> finished_;
  std::size_t running_ = 0;
};

// Marks a task command's blocking file, registry and process work. Each task command has a thread
// of its own, so the work runs right there and nothing else waits behind it; the mark keeps such
// steps visible for a runtime that would move them to a pool.
template <class F>
auto run_blocking(F&& work) -> decltype(work()) {
  return std::forward<F>(work)();
}

}  // namespace kavesk
