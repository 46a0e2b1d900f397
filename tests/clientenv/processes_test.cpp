/*
 * Tests walking a process tree, recognising game and client executable names, and finding, naming
 * and ending game processes. The tree and name tests call pure functions on hand-made snapshots.
 * The end-to-end test forks sleep children under chosen argv[0] names and reads them through
 * OwnChildren, which keeps only this process's children. The refusal test instead sets processes
 * and protected ids on a FakePlatform.
 */
#include "clientenv/processes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/fake/fake_platform.hpp"
#include "platform/posix/posix_platform.hpp"
#include "support/eventually.hpp"

namespace kavesk::clientenv {
namespace {

using platform::FakePlatform;

TEST(ProcessTree, GivesTheIdsThenTheirDescendantsParentsFirst) {
  // 1 started 2 and 3, 3 started 4; 9 belongs to no one of them; 0 claims to be a child of 1.
  const std::vector<ProcessEntry> snapshot = {{4, 3, 1, "c"}, {2, 1, 1, "b"},    {3, 1, 1, "b"},
                                              {9, 8, 1, "x"}, {0, 1, 1, "idle"}, {1, 7, 1, "a"}};
  // The asked ids come first, in the order given, then their descendants parents first: for {3,
  // 9}, 3 and 9 come before 4. Pid 0 is left out even though it names 1 as its parent, and an
  // empty request gives nothing.
  EXPECT_EQ(with_descendants(snapshot, {1}), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(with_descendants(snapshot, {3, 9}), (std::vector<std::uint32_t>{3, 9, 4}));
  EXPECT_EQ(with_descendants(snapshot, {}), std::vector<std::uint32_t>{});
}

TEST(ProcessTree, AParentLoopEndsTheWalk) {
  // Reused ids can make two processes each other's parent.
  const std::vector<ProcessEntry> snapshot = {{5, 6, 1, "a"}, {6, 5, 1, "b"}};
  // With 5 and 6 each other's parent, each id appears once and the walk stops.
  EXPECT_EQ(with_descendants(snapshot, {5}), (std::vector<std::uint32_t>{5, 6}));
}

struct NameCase {
  std::string name;
  bool game;
};
class GameProcessNames : public testing::TestWithParam<NameCase> {};

TEST_P(GameProcessNames, RecognisesGameAndClientExecutables) {
  EXPECT_EQ(is_game_process_name(GetParam().name), GetParam().game) << GetParam().name;
}

// Near misses are not the game: a .dll, no extension, redmod.exe, and GTAProcess.exe without the
// RedM prefix.
INSTANTIATE_TEST_SUITE_P(Cases, GameProcessNames,
                         testing::Values(NameCase{"KAVESK_MP_GameProcess.exe", true},
                                         NameCase{"KAVESK_MP.exe", true}, NameCase{"CitiLaunch.exe", true},
                                         NameCase{"RedM_b1491_GTAProcess.exe", true},
                                         NameCase{"RedM.exe", true}, NameCase{"redmod.exe", false},
                                         NameCase{"GTAProcess.exe", false}, NameCase{"KAVESK_MP.dll", false},
                                         NameCase{"kavesk_mp", false}, NameCase{"bash", false}));

// The real process list, narrowed to this test's own children so that other programs (and other
// tests running at the same time) cannot be seen.
class OwnChildren : public platform::PosixPlatform {
 public:
  Result<std::vector<ProcessEntry>> process_snapshot() const override {
    auto all = PosixPlatform::process_snapshot();
    // A failed snapshot is passed on unchanged; only a successful list is narrowed to entries
    // whose parent is this process.
    if (!all) return all;
    std::erase_if(
        *all, [](const ProcessEntry& p) { return p.parent_pid != static_cast<std::uint32_t>(::getpid()); });
    return all;
  }
};

// A child whose argv[0] names it as the client or the game would be named.
class Child {
 public:
  // The child becomes sleep 30 under the given argv[0], so it shows that name while it lives. If
  // exec fails, _exit(127) ends it before it can run the rest of the test.
  explicit Child(const char* argv0) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sleep", argv0, "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Child() {
    // Kills and reaps any child not yet reaped, so no sleeper outlives the test.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  void reap() {
    if (pid_ > 0 && !reaped_) ::waitpid(pid_, nullptr, 0);
    // reaped_ is set even when there is no child, so a later reap or the destructor does nothing.
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// An id the kernel never hands out, so ending it can reach no process at all.
std::uint32_t unused_pid() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  // 4194304 stays when the file cannot be opened; the result is one past the largest id the kernel
  // can hand out.
  std::uint32_t max = 4194304;
  in >> max;
  return max + 1;
}

// Waits until every child has exec'd and shows its new name.
::testing::AssertionResult wait_until_listed(const Platform& platform, std::size_t count) {
  // Each child execs after fork returns, so the list is polled until at least count game processes
  // show.
  return test::eventually([&] { return running_game_processes(platform).size() >= count; });
}

TEST(GameProcesses, RealClientAndGameProcessesAreFoundNamedAndEnded) {
  OwnChildren platform;
  EXPECT_TRUE(ensure_game_closed(platform));
  Child client("C:\\Games\\KAVESK_MP\\KAVESK_MP.exe");
  Child game("RedM_b1491_GTAProcess.exe");
  Child other("notepad.exe");
  Child client_again("kavesk_mp.exe");
  EXPECT_TRUE(wait_until_listed(platform, 3));

  ASSERT_TRUE(game_running(platform));
  const auto running = running_game_processes(platform);
  ASSERT_EQ(running.size(), 3u);
  const auto refusal = ensure_game_closed(platform);
  ASSERT_FALSE(refusal);
  // KAVESK_MP.exe and kavesk_mp.exe are one name without case and appear once. The name listed is
  // the part of the first child's path after its last backslash.
  EXPECT_EQ(refusal.error(),
            "Закройте игру перед обновлением клиента (KAVESK_MP.exe, RedM_b1491_GTAProcess.exe)")
      << "names are sorted by their lower-cased text and given once";

  for (const auto& p : running) terminate_process(platform, p.pid);
  // Each ended child is reaped so it leaves the process list before game_running is asked again.
  client.reap();
  game.reap();
  client_again.reap();
  EXPECT_FALSE(game_running(platform));
  EXPECT_TRUE(ensure_game_closed(platform));
  terminate_process(platform, unused_pid());  // no such process: nothing happens
}

TEST(GameProcesses, AProcessThisUserCannotEndGivesTheSecondTextNamingAll) {
  FakePlatform platform;
  // CitiLaunch.exe has zero threads and is not named in the message. Pid 12 is one this user may
  // not end.
  platform.processes = {{.pid = 10, .parent_pid = 1, .threads = 3, .exe_name = "KAVESK_MP.exe"},
                        {.pid = 11, .parent_pid = 1, .threads = 2, .exe_name = "KAVESK_MP.exe"},
                        {.pid = 12, .parent_pid = 1, .threads = 9, .exe_name = "RedM.exe"},
                        {.pid = 13, .parent_pid = 1, .threads = 0, .exe_name = "CitiLaunch.exe"},
                        {.pid = 14, .parent_pid = 1, .threads = 4, .exe_name = "redm.exe"}};
  platform.protected_pids = {12};
  const auto refusal = ensure_game_closed(platform);
  ASSERT_FALSE(refusal);
  // Either spelling is accepted, because RedM.exe and redm.exe are one name without case and the
  // test does not fix which is kept.
  EXPECT_TRUE(refusal.error() ==
                  "Игра всё ещё запущена (KAVESK_MP.exe, RedM.exe), и лаунчер не может её закрыть: "
                  "вероятно, она запущена от имени администратора. Завершите эти процессы в "
                  "диспетчере задач или перезагрузите компьютер." ||
              refusal.error() ==
                  "Игра всё ещё запущена (KAVESK_MP.exe, redm.exe), и лаунчер не может её закрыть: "
                  "вероятно, она запущена от имени администратора. Завершите эти процессы в "
                  "диспетчере задач или перезагрузите компьютер.")
      << refusal.error();
  EXPECT_TRUE(platform.terminated.empty()) << "refusing ends nothing";

  // With the snapshot failing, the process list is empty and the game counts as not running.
  platform.snapshot_error = "no list";
  EXPECT_TRUE(process_snapshot(platform).empty());
  EXPECT_FALSE(game_running(platform));
}

TEST(GameProcesses, ProcessOfAnotherUserCannotBeEnded) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may end every process";
  platform::PosixPlatform platform;
  // Skipped for root; for any other user, pid 1 may not be ended while the test's own process may.
  EXPECT_FALSE(platform.may_terminate_process(1));
  EXPECT_TRUE(platform.may_terminate_process(static_cast<std::uint32_t>(::getpid())));
}

}  // namespace
}  // namespace kavesk::clientenv
