#pragma once
// The one wait of the tests for a condition that another thread (or process) brings about: polled
// until it holds or the deadline passes, so a test whose condition never comes fails instead of
// hanging. Its deadline is the suite's patience (support/patience.hpp): on a loaded machine an exec or
// a thread start takes seconds.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/patience.hpp"

namespace kavesk::test {

template <class Condition>
::testing::AssertionResult eventually(Condition&& condition, std::chrono::milliseconds limit = patience()) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return ::testing::AssertionFailure() << "condition not met within " << limit.count() << " ms";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kavesk::test
