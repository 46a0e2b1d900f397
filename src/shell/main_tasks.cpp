/*
 * Any thread posts into a locked deque; the main thread swaps the whole deque out and runs it
 * outside the lock, and `run_pending_` makes only the first post after each take wake the main
 * thread.
 */
#include "shell/main_tasks.hpp"

#include <utility>

namespace kavesk {

MainTasks::MainTasks(std::function<void()> wake) : wake_(std::move(wake)) {}

Status MainTasks::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (!open_) return fail("the event loop is not running");
    tasks_.push_back(std::move(task));
    // A run is already pending, so the earlier notify or wake will also take this task.
    if (run_pending_) return {};
    run_pending_ = true;
  }
  posted_.notify_one();
  if (wake_) wake_();
  return {};
}

std::deque<std::function<void()>> MainTasks::take() {
  std::deque<std::function<void()>> tasks;
  std::lock_guard lock(mutex_);
  tasks.swap(tasks_);
  // Clearing the flag here makes the next post wake the main thread again.
  run_pending_ = false;
  return tasks;
}

void MainTasks::run_queued() {
  // Tasks run outside the lock, so a task may post; what it posts runs in the next batch.
  for (auto& task : take()) task();
}

bool MainTasks::wait_and_run() {
  {
    std::unique_lock lock(mutex_);
    posted_.wait(lock, [this] { return !open_ || !tasks_.empty(); });
    // Once closed it stops even with tasks still queued.
    if (!open_) return false;
  }
  run_queued();
  return true;
}

bool MainTasks::wait_and_run_until(std::chrono::steady_clock::time_point until) {
  {
    std::unique_lock lock(mutex_);
    posted_.wait_until(lock, until, [this] { return !open_ || !tasks_.empty(); });
    if (!open_) return false;
  }
  // After a timeout with nothing queued this runs nothing and still gives true.
  run_queued();
  return true;
}

void MainTasks::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    open_ = false;
    dropped.swap(tasks_);
  }
  // Every waiter wakes to see the queue closed.
  posted_.notify_all();
  // Outside the lock: a dropped task may hold a promise whose waiter wakes now.
  dropped.clear();
}

}  // namespace kavesk
