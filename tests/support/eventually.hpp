#pragma once
// Waits for a condition that another thread brings about, with a deadline, so a test whose
// condition never comes fails instead of hanging.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kavesk::test {

template <class Condition>
::testing::AssertionResult eventually(Condition&& condition,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return ::testing::AssertionFailure() << "condition not met within " << limit.count() << " ms";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kavesk::test
