/*
 * Checks MainTasks, a queue of tasks posted from any thread and run on one: posts ask for a run
 * through the wake callback, run_queued runs what was queued before it began, in order, and close
 * drops what is queued, unrun, and refuses later posts. wait_and_run serves as the loop of a main
 * thread and returns false once the tasks are closed.
 */
#include "shell/main_tasks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace kavesk {
namespace {

using ::testing::ElementsAre;

TEST(MainTasks, RunsWhatIsQueuedInOrderAndWakesOncePerRun) {
  int wakes = 0;
  MainTasks tasks([&] { ++wakes; });
  std::vector<int> ran;
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tasks.post([&ran, i] { ran.push_back(i); }));
  // Three posts with no run between them give a single wake.
  EXPECT_EQ(wakes, 1);
  tasks.run_queued();
  EXPECT_THAT(ran, ElementsAre(1, 2, 3));
  // A task posted by a running task waits for the next run, which it asks for.
  ASSERT_TRUE(tasks.post([&] { (void)tasks.post([&ran] { ran.push_back(5); }); }));
  tasks.run_queued();
  // The second wake came from the outer post, the third from the post made inside the running
  // task; the inner task has not run yet.
  EXPECT_EQ(wakes, 3);
  EXPECT_THAT(ran, ElementsAre(1, 2, 3));
  tasks.run_queued();
  EXPECT_THAT(ran, ElementsAre(1, 2, 3, 5));
}

TEST(MainTasks, ClosedRefusesPostsAndDropsWhatWasQueuedWithoutRunningIt) {
  MainTasks tasks;
  bool ran = false;
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  ASSERT_TRUE(tasks.post([&ran, held = std::move(held)] { ran = true; }));
  tasks.close();
  // Closing destroys the queued closure with its captured shared_ptr instead of only skipping it.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(tasks.post([&ran] { ran = true; }),
            std::unexpected(std::string("the event loop is not running")));
  tasks.run_queued();
  EXPECT_FALSE(tasks.wait_and_run());
  EXPECT_FALSE(ran);
}

TEST(MainTasks, AMainThreadOfItsOwnRunsPostsFromOtherThreadsUntilClosed) {
  MainTasks tasks;
  std::vector<std::thread::id> ran_on;
  std::thread main([&] {
    while (tasks.wait_and_run()) {
    }
  });
  const auto main_id = main.get_id();
  std::promise<void> done;
  ASSERT_TRUE(tasks.post([&] { ran_on.push_back(std::this_thread::get_id()); }));
  ASSERT_TRUE(tasks.post([&] { done.set_value(); }));
  done.get_future().wait();
  tasks.close();
  main.join();
  EXPECT_THAT(ran_on, ElementsAre(main_id));
}

}  // namespace
}  // namespace kavesk
