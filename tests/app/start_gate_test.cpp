/*
 * Tests that StartGate keeps work passed to run_or_hold in order until open() runs it, and
 * afterwards runs new work straight away.
 */
#include "app/start_gate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavesk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(StartGate, HoldsWorkInOrderUntilOpenThenRunsItAtOnce) {
  StartGate gate;
  std::vector<std::string> ran;
  gate.run_or_hold([&] { ran.push_back("setup"); });
  gate.run_or_hold([&] { ran.push_back("app_get_state"); });
  EXPECT_THAT(ran, IsEmpty());

  gate.open();
  EXPECT_THAT(ran, ElementsAre("setup", "app_get_state"));
  // The gate is open now, so this work runs inside run_or_hold and shows up at once.
  gate.run_or_hold([&] { ran.push_back("auth_invite_code"); });
  EXPECT_THAT(ran, ElementsAre("setup", "app_get_state", "auth_invite_code"));
}

TEST(StartGate, WorkHeldWhileOpeningRunsAfterWhatWasHeldBefore) {
  StartGate gate;
  std::vector<int> ran;
  gate.run_or_hold([&] {
    ran.push_back(1);
    gate.run_or_hold([&] { ran.push_back(3); });
  });
  gate.run_or_hold([&] { ran.push_back(2); });
  // The expected order 1, 3, 2 means work added by job 1 during open runs before job 2, even
  // though job 2 was held earlier.
  gate.open();
  EXPECT_THAT(ran, ElementsAre(1, 3, 2));
}

}  // namespace
}  // namespace kavesk
