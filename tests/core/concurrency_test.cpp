/*
 * Tests the concurrency primitives. Gate hands out one scoped permit at a time and wakes a blocked
 * acquire when the permit is released. CancelWatch tokens cut sleeps and waits short. TaskRunner's
 * wait_idle and shutdown are checked against nested spawns, throwing tasks and stop tokens. Tests
 * with a second thread use jthread, so each thread is joined even if an assertion returns early.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "core/cancel.hpp"
#include "core/gate.hpp"
#include "core/tasks.hpp"
#include "support/eventually.hpp"

namespace kavesk {
namespace {

using namespace std::chrono_literals;

TEST(Gate, OnePermitAtATimeAndGivenBackByScope) {
  Gate gate;
  {
    auto permit = gate.try_acquire();
    ASSERT_TRUE(permit);
    // While the first permit lives, a second try_acquire gives an empty result instead of
    // blocking.
    EXPECT_FALSE(gate.try_acquire());
    EXPECT_TRUE(gate.busy());
  }
  EXPECT_FALSE(gate.busy());
  EXPECT_TRUE(gate.try_acquire());
}

TEST(Gate, WaitingHolderGetsThePermitWhenReleased) {
  Gate gate;
  auto first = gate.try_acquire();
  std::atomic<bool> got{false};
  std::jthread waiter([&] {
    auto permit = gate.acquire();
    got = permit.has_value();
  });
  // Releasing only after the waiter is counted as waiting makes this cover a blocked acquire, not
  // one that simply found the gate free.
  ASSERT_TRUE(kavesk::test::eventually([&] { return gate.waiting() == 1; }));
  EXPECT_FALSE(got);
  // Resetting the optional destroys the permit, and that release is what lets the waiting acquire
  // return.
  first.reset();
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(Gate, CancelEndsTheWaitWithoutAPermit) {
  Gate gate;
  auto held = gate.try_acquire();
  CancelWatch watch;
  std::optional<Gate::Permit> permit;
  std::jthread waiter([&] { permit = gate.acquire(watch.token()); });
  // The cancel may land before or after the waiter starts its acquire; either way the test expects
  // an empty result.
  watch.cancel();
  waiter.join();
  EXPECT_FALSE(permit);
  EXPECT_TRUE(gate.busy());  // the holder still has it
}

TEST(CancelWatch, SleepEndsEarlyOnCancel) {
  CancelWatch watch;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(10ms);
    watch.cancel();
  });
  // A false return means the sleep ended through the token; otherwise the hour would hold the
  // test.
  EXPECT_FALSE(sleep_for(std::chrono::hours(1), watch.token()));
  EXPECT_TRUE(watch.cancelled());
}

TEST(CancelWatch, WaitCancelledReturnsAtOnceWhenAlreadyCancelled) {
  CancelWatch watch;
  watch.cancel();
  wait_cancelled(watch.token());  // must not block
  EXPECT_TRUE(sleep_for(1ms));    // without a token the full time passes
}

TEST(TaskRunner, WaitIdleSeesTasksSpawnedByTasks) {
  TaskRunner runner;
  std::atomic<int> done{0};
  runner.spawn([&](std::stop_token) {
    // The inner spawn happens while the outer task still runs, so wait_idle has to count it before
    // the runner can be idle; only then does done reach 2.
    runner.spawn([&](std::stop_token) { ++done; });
    ++done;
  });
  runner.wait_idle();
  EXPECT_EQ(done, 2);
}

TEST(TaskRunner, ATaskThatThrowsEndsAloneAndTheRunnerGoesOn) {
  TaskRunner runner;
  std::atomic<int> done{0};
  // One task throws a std::exception and the other an int, so both kinds of thrown value are
  // covered.
  runner.spawn([](std::stop_token) { throw std::runtime_error("bad record"); });
  runner.spawn([](std::stop_token) { throw 7; });
  runner.wait_idle();
  runner.spawn([&](std::stop_token) { ++done; });
  runner.wait_idle();
  EXPECT_EQ(done, 1);
}

TEST(TaskRunner, ShutdownStopsRunningTasks) {
  TaskRunner runner;
  std::atomic<bool> stopped{false};
  runner.spawn([&](std::stop_token token) { stopped = !sleep_for(std::chrono::hours(1), token); });
  // stopped is read right after this call, so shutdown has to both fire the task's token and wait
  // for the task to finish.
  runner.shutdown();
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace kavesk
