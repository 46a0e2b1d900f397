#pragma once
// Polls a condition until it holds or the deadline passes, so a test that waits for another thread
// fails instead of hanging when the awaited thing never happens.

#include <chrono>
#include <thread>

namespace kavesk::test {

template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace kavesk::test
