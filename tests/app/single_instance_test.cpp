#include "app/single_instance.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/context_thread.hpp"
#include "core/unique_fd.hpp"
#include "platform/fake/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace kavesk {
namespace {

using namespace std::chrono_literals;

class ShowRequests {
 public:
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool wait_for(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

TEST(SingleInstance, TheSecondStartAsksTheFirstToShowItself) {
  test::TempDir dir;
  SingleInstance first = SingleInstance::claim(dir.path());
  ASSERT_TRUE(first.is_first());
  ShowRequests shown;
  first.listen(shown.callback());

  SingleInstance second = SingleInstance::claim(dir.path());
  EXPECT_FALSE(second.is_first());
  EXPECT_TRUE(second.ask_first_to_show());
  EXPECT_TRUE(SingleInstance::claim(dir.path()).ask_first_to_show());
  EXPECT_TRUE(shown.wait_for(2));
}

// A second start that the system holds back between its connect and its send (a busy machine) is
// still heard, and a connection that says nothing is no request to show.
TEST(SingleInstance, OnlyTheWholeRequestCountsHoweverLateItComes) {
  test::TempDir dir;
  SingleInstance first = SingleInstance::claim(dir.path());
  ShowRequests shown;
  first.listen(shown.callback());

  const auto connected = [&] {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir.path() / "KAVESK-Launcher-Instance.sock").string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  connected().reset();
  {
    UniqueFd late = connected();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(::send(late.get(), "show\n", 5, MSG_NOSIGNAL), 5);
  }
  EXPECT_TRUE(shown.wait_for(1));
  EXPECT_TRUE(SingleInstance::claim(dir.path()).ask_first_to_show());
  EXPECT_TRUE(shown.wait_for(2));
  first.stop_listening();
  EXPECT_EQ(shown.count(), 2);
}

TEST(SingleInstance, AFirstStartThatDoesNotListenYetLeavesNobodyToAsk) {
  test::TempDir dir;
  SingleInstance first = SingleInstance::claim(dir.path());
  SingleInstance second = SingleInstance::claim(dir.path());
  EXPECT_FALSE(second.is_first());
  EXPECT_FALSE(second.ask_first_to_show());
}

TEST(SingleInstance, TheLockGoesWithTheFirstLauncher) {
  test::TempDir dir;
  {
    SingleInstance first = SingleInstance::claim(dir.path());
    first.listen([] {});
    ASSERT_TRUE(first.is_first());
  }
  SingleInstance next = SingleInstance::claim(dir.path());
  EXPECT_TRUE(next.is_first());
  // The socket of the launcher that ended is gone with it.
  EXPECT_FALSE(SingleInstance::claim(dir.path()).ask_first_to_show());
}

TEST(SingleInstance, StoppedListeningMeansNoMoreShowRequests) {
  test::TempDir dir;
  SingleInstance first = SingleInstance::claim(dir.path());
  ShowRequests shown;
  first.listen(shown.callback());
  first.stop_listening();
  EXPECT_FALSE(SingleInstance::claim(dir.path()).ask_first_to_show());
  EXPECT_FALSE(SingleInstance::claim(dir.path()).is_first());
}

TEST(SingleInstance, WithoutALockFileTheLauncherRunsUnguarded) {
  test::TempDir dir;
  EXPECT_TRUE(SingleInstance::claim(dir / "missing").is_first());
}

TEST(SingleInstance, LivesInTheRuntimeFolderElseTheTemporaryOne) {
  test::TempDir dir;
  platform::FakePlatform platform(dir.path());
  EXPECT_EQ(instance_dir(platform), platform.temp_dir());
  platform.environment["XDG_RUNTIME_DIR"] = "/run/user/1000";
  EXPECT_EQ(instance_dir(platform), "/run/user/1000");
}

TEST(ContextThread, RunsTheWorkOnANamedThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  char name[16] = {};
  const auto ran = run_on_thread_with_stack(CONTEXT_THREAD_STACK, "app-context", [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
  });
  ASSERT_TRUE(ran.has_value());
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_STREQ(name, "app-context");
}

}  // namespace
}  // namespace kavesk
