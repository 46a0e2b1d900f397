#include "core/tasks.hpp"

#include <algorithm>
#include <exception>
#include <iostream>

namespace kavesk {
namespace {

// A task that throws has failed on its own; left to escape, the exception would end the whole
// launcher through std::terminate, with every other task and the window.
void run_guarded(const std::function<void(std::stop_token)>& task, std::stop_token token) {
  try {
    task(token);
  } catch (const std::exception& e) {
    std::cerr << "a background task failed: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "a background task failed\n";
  }
}

}  // namespace

TaskRunner::~TaskRunner() {
  shutdown();
}

void TaskRunner::spawn(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(mutex_);
  reap_finished();
  ++running_;
  threads_.emplace_back([this, task = std::move(task)](std::stop_token token) {
    run_guarded(task, token);
    std::lock_guard done(mutex_);
    finished_.push_back(std::this_thread::get_id());
    --running_;
    idle_.notify_all();
  });
}

void TaskRunner::reap_finished() {
  // Threads that have ended are joined here, off their own thread, so the list does not grow.
  for (auto id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [id](const std::jthread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      it->join();
      threads_.erase(it);
    }
  }
  finished_.clear();
}

void TaskRunner::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
  reap_finished();
}

void TaskRunner::shutdown() {
  std::list<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    for (auto& t : threads_) t.request_stop();
    threads.swap(threads_);
    finished_.clear();
  }
  threads.clear();  // jthread joins on destruction
}

}  // namespace kavesk
