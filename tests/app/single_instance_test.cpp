#include "app/single_instance.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/context_thread.hpp"
#include "core/files.hpp"
#include "core/unique_fd.hpp"
#include "platform/fake/fake_platform.hpp"
#include "support/as_player.hpp"
#include "support/env_override.hpp"
#include "support/other_user.hpp"
#include "support/patience.hpp"
#include "support/temp_dir.hpp"

namespace kavesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* LOCK_NAME = "KAVESK-Launcher-Instance.lock";
constexpr const char* SOCKET_NAME = "KAVESK-Launcher-Instance.sock";

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

class ShowRequests {
 public:
  std::function<void(DisplayEnv, SingleInstance::Answer)> callback() {
    return [this](DisplayEnv display, SingleInstance::Answer) {
      std::lock_guard lock(mutex_);
      ++count_;
      displays_.push_back(std::move(display));
      changed_.notify_all();
    };
  }
  std::vector<DisplayEnv> displays() {
    std::lock_guard lock(mutex_);
    return displays_;
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool wait_for(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, test::patience(), [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  std::vector<DisplayEnv> displays_;
};

// Where the guard is, or nothing when there is no folder for it.
fs::path guard_path(const platform::Platform& platform) {
  const auto guard = instance_dir(platform);
  return guard ? guard->path : fs::path();
}

// The guard the launcher claims, in the test's folder and at a name of the folder's own, so that tests
// running at once never meet at one name.
Result<SingleInstance> claim_at(const fs::path& dir) {
  auto folder = open_folder(dir);
  if (!folder) return fail(dir.string() + ": " + folder.error().message());
  return SingleInstance::claim(GuardFolder{std::move(*folder), dir},
                               instance_name(platform::FakePlatform(dir)));
}

// Whether the first launcher took a later start's ask; its answer is not waited for.
bool asked(const SingleInstance& later) {
  return later.ask_first_to_show(0ms).delivered;
}

TEST(SingleInstance, TheSecondStartAsksTheFirstToShowItself) {
  test::TempDir dir;
  SingleInstance first = claim_at(dir.path()).value();
  ASSERT_TRUE(first.is_first());
  ShowRequests shown;
  first.listen(shown.callback());

  SingleInstance second = claim_at(dir.path()).value();
  EXPECT_FALSE(second.is_first());
  EXPECT_TRUE(asked(second));
  EXPECT_TRUE(asked(claim_at(dir.path()).value()));
  EXPECT_TRUE(shown.wait_for(2));
}

// A second start that the system holds back between its connect and its send (a busy machine) is
// still heard, and a connection that says nothing is no request to show.
TEST(SingleInstance, OnlyTheWholeRequestCountsHoweverLateItComes) {
  test::TempDir dir;
  SingleInstance first = claim_at(dir.path()).value();
  ShowRequests shown;
  first.listen(shown.callback());

  const auto connected = [&] {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    address = address_of(dir.path() / SOCKET_NAME);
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
  EXPECT_TRUE(asked(claim_at(dir.path()).value()));
  EXPECT_TRUE(shown.wait_for(2));
  first.stop_listening();
  EXPECT_EQ(shown.count(), 2);
}

// A later start waits to hear what came of its ask, the first launcher answering once its window is up
// (or could not come up), which may take a while; meanwhile the first hears other starts. The terminal
// line names the screens. A first that answers nothing, or not in time, leaves the later start saying so.
TEST(SingleInstance, ALaterStartHearsWhatCameOfItsAsk) {
  test::TempDir dir;
  SingleInstance first = claim_at(dir.path()).value();
  std::mutex mutex;
  std::vector<SingleInstance::Answer> waiting;
  std::condition_variable asked;
  first.listen([&](DisplayEnv, SingleInstance::Answer answer) {
    std::lock_guard lock(mutex);
    waiting.push_back(std::move(answer));
    asked.notify_all();
  });
  const auto asks = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    return asked.wait_for(lock, test::patience(), [&] { return waiting.size() >= n; });
  };
  const ShowAnswer not_shown{ShowAnswer::Outcome::not_shown, ":79", ":78"};
  auto heard = std::async(std::launch::async,
                          [&] { return claim_at(dir.path()).value().ask_first_to_show(test::patience()); });
  ASSERT_TRUE(asks(1));
  // A second start is heard while the first waits for its answer.
  auto unanswered = std::async(
      std::launch::async, [&] { return claim_at(dir.path()).value().ask_first_to_show(test::patience()); });
  ASSERT_TRUE(asks(2));
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(mutex);
    waiting[0](not_shown);
    // Never answered: the first let its ask go.
    waiting[1] = nullptr;
  }
  const auto started = std::chrono::steady_clock::now();
  const ShowRequestHeard answer = heard.get();
  EXPECT_TRUE(answer.delivered);
  EXPECT_EQ(answer.answer, not_shown);
  EXPECT_EQ(later_start_text(answer),
            "Окно лаунчера KAVESK не удалось показать на экране :79: оно осталось на экране :78.");
  const ShowRequestHeard none = unanswered.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the later start waited out its bound";
  EXPECT_TRUE(none.delivered);
  EXPECT_EQ(none.answer, std::nullopt);
  EXPECT_EQ(later_start_text(none), "Лаунчер KAVESK уже запущен, но не ответил, показано ли его окно.");
  // An answer later than the later start waits.
  const ShowRequestHeard late = claim_at(dir.path()).value().ask_first_to_show(200ms);
  EXPECT_TRUE(late.delivered);
  EXPECT_EQ(late.answer, std::nullopt);
  ASSERT_TRUE(asks(3));
  std::lock_guard lock(mutex);
  waiting[2](ShowAnswer{ShowAnswer::Outcome::shown, {}, ":78"});
  EXPECT_EQ(
      later_start_text({.delivered = true, .answer = ShowAnswer{ShowAnswer::Outcome::shown, {}, ":78"}}),
      "Окно лаунчера KAVESK показано на экране :78.");
}

// Sends `request` as a start would, and lets the connection go.
void send_request(const fs::path& dir, const std::string& request) {
  const auto address = address_of(dir / SOCKET_NAME);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  std::string_view left = request;
  while (!left.empty()) {
    const auto n = ::send(fd.get(), left.data(), left.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A later start hands the first the display it runs on: the variables a window needs of its session,
// set or unset there, and nothing else of its environment.
TEST(SingleInstance, ALaterStartHandsTheFirstTheDisplayItRunsOn) {
  test::TempDir dir;
  SingleInstance first = claim_at(dir.path()).value();
  ShowRequests shown;
  first.listen(shown.callback());
  const test::EnvOverride display("DISPLAY", ":93");
  const test::EnvOverride wayland("WAYLAND_DISPLAY", std::nullopt);
  const test::EnvOverride key("XAUTHORITY", "/run/user/64001/xauth_ABC");
  const test::EnvOverride type("XDG_SESSION_TYPE", "x11");
  const test::EnvOverride bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/64001/bus");
  const test::EnvOverride desktop("XDG_CURRENT_DESKTOP", "KDE");
  const test::EnvOverride preload("LD_PRELOAD", "/tmp/evil.so");
  EXPECT_TRUE(asked(claim_at(dir.path()).value()));
  ASSERT_TRUE(shown.wait_for(1));
  const DisplayEnv expected{{"DISPLAY", ":93"},
                            {"WAYLAND_DISPLAY", std::nullopt},
                            {"XAUTHORITY", "/run/user/64001/xauth_ABC"},
                            {"XDG_SESSION_TYPE", "x11"},
                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/64001/bus"},
                            {"XDG_CURRENT_DESKTOP", "KDE"}};
  EXPECT_EQ(shown.displays(), std::vector<DisplayEnv>{expected});
}

// What is no launcher's request names no display and shows nothing; a start that names no screen at
// all (a console's) asks to show the window where it is.
TEST(SingleInstance, OnlyARequestOfTheLaunchersOwnShapeIsObeyed) {
  struct Case {
    const char* what;
    std::string request;
    std::optional<DisplayEnv> heard;
  };
  const Case cases[] = {
      {"a variable outside the list", "show\n{\"DISPLAY\":\":1\",\"LD_PRELOAD\":\"/tmp/x.so\"}\n",
       std::nullopt},
      {"a value that is no text", "show\n{\"DISPLAY\":1}\n", std::nullopt},
      {"no object", "show\n[\"DISPLAY\"]\n", std::nullopt},
      {"no JSON", "show\n{DISPLAY=:1}\n", std::nullopt},
      {"another word", "hide\n{\"DISPLAY\":\":1\"}\n", std::nullopt},
      {"longer than any request", "show\n{\"DISPLAY\":\"" + std::string(64 * 1024, 'x') + "\"}\n",
       std::nullopt},
      {"no screen", "show\n{\"DISPLAY\":null,\"XDG_SESSION_TYPE\":\"tty\"}\n", DisplayEnv{}},
      {"the word alone", "show\n", DisplayEnv{}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    SingleInstance first = claim_at(dir.path()).value();
    ShowRequests shown;
    first.listen(shown.callback());
    send_request(dir.path(), c.request);
    // One that is heard, after it: the first's turn has come once this one is.
    send_request(dir.path(), "show\n{\"DISPLAY\":\":94\"}\n");
    ASSERT_TRUE(shown.wait_for(c.heard ? 2 : 1)) << c.what;
    first.stop_listening();
    const auto displays = shown.displays();
    ASSERT_EQ(displays.size(), c.heard ? 2u : 1u) << c.what;
    if (c.heard) {
      EXPECT_EQ(displays.front(), *c.heard) << c.what;
    }
    EXPECT_EQ(displays.back().at("DISPLAY"), ":94") << c.what;
  }
}

// The socket sits in the player's own folder, and yet only a start of the player's, as the kernel
// tells who connected, names where the window goes: root's request here is not obeyed.
TEST(SingleInstance, AStartOfAnotherUsersIsNotObeyed) {
  if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
  test::TempDir dir;
  test::give_to_player(dir.path());
  ShowRequests shown;
  const std::string said = test::run_as_player(
      [&]() -> std::string {
        auto claimed = claim_at(dir.path());
        if (!claimed) return claimed.error();
        SingleInstance& first = *claimed;
        if (!first.is_first()) return "not first";
        first.listen(shown.callback());
        test::ask_the_test();
        // The player's own, after root's: heard once its turn has come.
        send_request(dir.path(), "show\n{\"DISPLAY\":\":96\"}\n");
        if (!shown.wait_for(1)) return "the player's own request was not heard";
        first.stop_listening();
        return "";
      },
      [&] { send_request(dir.path(), "show\n{\"DISPLAY\":\":95\"}\n"); });
  EXPECT_EQ(said, "");
  const auto displays = shown.displays();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays.front().at("DISPLAY"), ":96");
}

TEST(SingleInstance, AFirstStartThatDoesNotListenYetLeavesNobodyToAsk) {
  test::TempDir dir;
  SingleInstance first = claim_at(dir.path()).value();
  SingleInstance second = claim_at(dir.path()).value();
  EXPECT_FALSE(second.is_first());
  EXPECT_FALSE(asked(second));
}

TEST(SingleInstance, TheLockGoesWithTheFirstLauncher) {
  test::TempDir dir;
  {
    SingleInstance first = claim_at(dir.path()).value();
    first.listen([](DisplayEnv, SingleInstance::Answer) {});
    ASSERT_TRUE(first.is_first());
  }
  SingleInstance next = claim_at(dir.path()).value();
  EXPECT_TRUE(next.is_first());
  // The socket of the launcher that ended is gone with it.
  EXPECT_FALSE(asked(claim_at(dir.path()).value()));
}

TEST(SingleInstance, StoppedListeningMeansNoMoreShowRequests) {
  test::TempDir dir;
  SingleInstance first = claim_at(dir.path()).value();
  ShowRequests shown;
  first.listen(shown.callback());
  first.stop_listening();
  EXPECT_FALSE(asked(claim_at(dir.path()).value()));
  EXPECT_FALSE(claim_at(dir.path()).value().is_first());
}

// Whatever stands at the lock's name is never followed: the guard holds a file of the player's, or
// cannot be taken.
TEST(SingleInstance, ALinkAtTheLocksNameIsNotFollowed) {
  test::TempDir dir;
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / LOCK_NAME).c_str()), 0);
  const auto claimed = claim_at(dir.path());
  ASSERT_FALSE(claimed) << "taken as first";
  EXPECT_NE(claimed.error().find("(os error 40)"), std::string::npos) << claimed.error();
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// A launcher that cannot take the guard would run beside another: it is not the first, and the text
// says why.
TEST(SingleInstance, WithoutALockFileTheGuardCannotBeTaken) {
  test::TempDir dir;
  fs::create_directory(dir / "gone");
  auto held = open_folder(dir / "gone");
  ASSERT_TRUE(held);
  // The folder held is gone by the time the lock is made in it.
  fs::remove(dir / "gone");
  const auto claimed = SingleInstance::claim(GuardFolder{std::move(*held), dir / "gone"},
                                             instance_name(platform::FakePlatform(dir.path())));
  ASSERT_FALSE(claimed) << "taken as first";
  EXPECT_NE(claimed.error().find("(os error 2)"), std::string::npos) << claimed.error();
}

// The runtime folder when it is the player's alone, else a folder of the player's own that the launcher
// makes in its data folder, the same one at every start.
TEST(SingleInstance, LivesInTheRuntimeFolderElseTheDataFolder) {
  test::TempDir dir;
  platform::FakePlatform platform(dir.path());
  fs::create_directories(platform.temp);
  const fs::path own = guard_path(platform);
  EXPECT_EQ(own.parent_path(), platform.roaming_data_dir() / "KAVESK");
  struct stat info {};
  ASSERT_EQ(::stat(own.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(guard_path(platform), own);
  // A runtime folder that is not there is no one's.
  platform.environment["XDG_RUNTIME_DIR"] = (dir / "run" / "missing").string();
  EXPECT_EQ(guard_path(platform), own);
  const fs::path runtime = dir / "run";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  platform.environment["XDG_RUNTIME_DIR"] = runtime.string();
  EXPECT_EQ(guard_path(platform), runtime);
}

// Without a runtime folder the guard is in the data folder, at any length of its path: here its
// socket's path is longer than a socket address holds, and then its lock's longer than any path. A
// second start is still the second, and the first hears it.
TEST(SingleInstance, AtALongDataPathASecondStartFindsTheFirst) {
  for (const std::size_t length : {120, 4060}) {
    test::TempDir dir;
    platform::FakePlatform platform(dir.path());
    fs::path roaming = dir.path();
    while (roaming.string().size() < length)
      roaming /= std::string(std::clamp<std::size_t>(length - roaming.string().size() - 1, 1, 200), 'r');
    fs::create_directories(roaming);
    platform.roaming = roaming;
    const fs::path guard = roaming / "KAVESK" / "instance";
    SingleInstance first =
        SingleInstance::claim(instance_dir(platform).value(), instance_name(platform)).value();
    ASSERT_TRUE(first.is_first()) << length;
    ShowRequests shown;
    first.listen(shown.callback());
    SingleInstance second =
        SingleInstance::claim(instance_dir(platform).value(), instance_name(platform)).value();
    EXPECT_FALSE(second.is_first()) << length;
    EXPECT_TRUE(asked(second)) << length;
    EXPECT_TRUE(shown.wait_for(1)) << length;
    first.stop_listening();
    // The lock's path is too long for the path calls that clean up after the test.
    const UniqueFd folder(::open(guard.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    (void)::unlinkat(folder.get(), LOCK_NAME, 0);
  }
}

// A launcher of another user's, or what stands in for one, in a folder the other user may write: their
// lock file, open to all and held, and their socket listening, at the guard's names.
class OtherUsersGuard {
 public:
  explicit OtherUsersGuard(const fs::path& folder) {
    EXPECT_TRUE(
        test::as_other_user(folder, std::string("touch ") + LOCK_NAME + " && chmod 0666 " + LOCK_NAME));
    lock_ = UniqueFd(::open((folder / LOCK_NAME).c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_TRUE(lock_ && ::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0);
    const auto address = address_of(folder / SOCKET_NAME);
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), 8), 0);
    EXPECT_EQ(::chown((folder / SOCKET_NAME).c_str(), test::OTHER_UID, test::OTHER_UID), 0);
    EXPECT_EQ(::chmod((folder / SOCKET_NAME).c_str(), 0777), 0);
  }

  // Whether anyone has connected to their socket.
  bool heard_from_anyone() const {
    pollfd ready{listener_.get(), POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
  }

 private:
  UniqueFd lock_;
  UniqueFd listener_;
};

// The player's launcher starting as main starts it: "first", or "not first" once it has asked the
// first one to show itself.
std::string player_starts(const platform::Platform& platform) {
  return test::run_as_player([&]() -> std::string {
    auto guard = instance_dir(platform);
    if (!guard) return guard.error();
    auto claimed = SingleInstance::claim(std::move(*guard), instance_name(platform));
    if (!claimed) return claimed.error();
    SingleInstance& instance = *claimed;
    if (!instance.is_first()) {
      asked(instance);
      return "not first";
    }
    instance.listen([](DisplayEnv, SingleInstance::Answer) {});
    return "first";
  });
}

// Any user may take any name among the abstract sockets. Another user listening at the name the
// player's launcher holds when it runs: the player's first start does not take it for a launcher of
// the player's and starts, a later start finds the first by its lock all the same, and nothing of the
// player's (the display a later start runs on) is ever sent to the other user.
TEST(SingleInstance, AnotherUsersListenerAtTheNameIsNeitherObeyedNorTold) {
  if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
  test::TempDir dir;
  platform::FakePlatform platform(dir.path());
  fs::create_directories(platform.roaming);
  test::give_to_player(dir.path());
  UniqueFd theirs;
  std::string name;
  ShowRequests shown;
  const test::EnvOverride display("DISPLAY", ":97");
  const std::string said = test::run_as_player(
      [&]() -> std::string {
        name = instance_name(platform);
        test::ask_the_test();
        auto claimed = SingleInstance::claim(instance_dir(platform).value(), name);
        if (!claimed) return claimed.error();
        SingleInstance& first = *claimed;
        if (!first.is_first()) return "not first";
        first.listen(shown.callback());
        auto later = SingleInstance::claim(instance_dir(platform).value(), name);
        if (!later) return later.error();
        if (later->is_first()) return "the later start is first too";
        if (!asked(*later)) return "the later start's ask went nowhere";
        if (!shown.wait_for(1)) return "the first did not hear the later start";
        first.stop_listening();
        return "";
      },
      [&] {
        // Root listens at the player's name, as any other user may.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        theirs = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        EXPECT_EQ(::bind(theirs.get(), reinterpret_cast<const sockaddr*>(&address), size), 0);
        EXPECT_EQ(::listen(theirs.get(), 8), 0);
      });
  EXPECT_EQ(said, "");
  ASSERT_EQ(shown.displays().size(), 1u);
  EXPECT_EQ(shown.displays().front().at("DISPLAY"), ":97");
  // Whoever connected to theirs said nothing.
  for (UniqueFd client; (client = UniqueFd(::accept4(theirs.get(), nullptr, nullptr, SOCK_CLOEXEC)));) {
    char byte = 0;
    EXPECT_EQ(::recv(client.get(), &byte, 1, MSG_DONTWAIT), 0) << "the other user heard from the player";
  }
}

// The player's own folders beside the shared temporary folder, and the player's private one that
// another user's link may point into.
class SharedTemporaryFolder : public ::testing::Test {
 protected:
  SharedTemporaryFolder() : platform(dir.path()) {
    platform.temp = test::shared_sticky_folder(dir / "tmp");
    fs::create_directories(private_folder());
    test::give_to_player(private_folder());
    fs::permissions(private_folder(), fs::perms::owner_all);
    platform.roaming = private_folder() / "config";
  }
  fs::path private_folder() { return dir / "players-own"; }

  test::TempDir dir;
  platform::FakePlatform platform;
};

// Without a runtime folder the guard lived right in the shared temporary folder, where another user's
// lock and listener stopped every start of the player's launcher and heard its request.
TEST_F(SharedTemporaryFolder, AnotherUsersLockAndListenerThereAreNotObeyed) {
  if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
  const OtherUsersGuard theirs(platform.temp);
  for (int start = 0; start < 3; ++start) EXPECT_EQ(player_starts(platform), "first") << start;
  EXPECT_FALSE(theirs.heard_from_anyone());
}

// Their link at the lock's name, into the player's private folder: nothing is made there through it.
TEST_F(SharedTemporaryFolder, AnotherUsersLinkAtTheLocksNameMakesNothing) {
  if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
  const fs::path target = private_folder() / "made-through-their-link";
  ASSERT_TRUE(test::as_other_user(platform.temp, "ln -s '" + target.string() + "' " + LOCK_NAME +
                                                     " && ln -s '" + (private_folder() / "socket").string() +
                                                     "' " + SOCKET_NAME));
  EXPECT_EQ(player_starts(platform), "first");
  EXPECT_EQ(player_starts(platform), "first");
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(private_folder() / "socket")));
}

// The other user made the folder the player's launcher would make for itself in the temporary folder,
// open to all, and put their guard in it: the launcher takes another folder.
TEST_F(SharedTemporaryFolder, AFolderAnotherUserMadeAtThePlayersNameIsNotUsed) {
  if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
  const fs::path theirs = platform.temp / ("KAVESK-Launcher-" + std::to_string(test::PLAYER_UID));
  ASSERT_TRUE(test::as_other_user(platform.temp, "mkdir -m 0777 " + theirs.filename().string()));
  const OtherUsersGuard guard(theirs);
  EXPECT_EQ(player_starts(platform), "first");
  EXPECT_FALSE(guard.heard_from_anyone());
}

// What the other user does with the guard's names in the temporary folder before the player's first
// start, and between the first start and the second.
struct GuardNamesCase {
  const char* name;
  std::string before_first;
  std::string before_second;
  friend void PrintTo(const GuardNamesCase& c, std::ostream* os) { *os << c.name; }
};

class GuardNames : public SharedTemporaryFolder, public ::testing::WithParamInterface<GuardNamesCase> {};

// Without a runtime folder, a second start finds the running first, whatever names another user made
// or let go in the temporary folder meanwhile: the first hears its request.
TEST_P(GuardNames, DoNotLetASecondStartRunBesideTheFirst) {
  if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
  ASSERT_TRUE(test::as_other_user(platform.temp, GetParam().before_first));
  std::optional<SingleInstance> first;
  ShowRequests shown;
  ASSERT_EQ(test::run_as_player([&]() -> std::string {
              auto guard = instance_dir(platform);
              if (!guard) return guard.error();
              auto claimed = SingleInstance::claim(std::move(*guard), instance_name(platform));
              if (!claimed) return claimed.error();
              first = std::move(*claimed);
              if (!first->is_first()) return "not first";
              first->listen(shown.callback());
              return "first";
            }),
            "first");
  ASSERT_TRUE(test::as_other_user(platform.temp, GetParam().before_second));
  ASSERT_EQ(player_starts(platform), "not first");
  EXPECT_TRUE(shown.wait_for(1));
}

const std::string PLAYERS_GUARD_NAME = "KAVESK-Launcher-" + std::to_string(test::PLAYER_UID);

INSTANTIATE_TEST_SUITE_P(
    , GuardNames,
    ::testing::Values(GuardNamesCase{"all_eight_names_held",
                                     "for tail in '' -1 -2 -3 -4 -5 -6 -7; do mkdir -m 0777 " +
                                         PLAYERS_GUARD_NAME + "$tail || exit 1; done",
                                     "true"},
                      GuardNamesCase{"the_first_name_held_during_the_first_start",
                                     "mkdir -m 0777 " + PLAYERS_GUARD_NAME, "rmdir " + PLAYERS_GUARD_NAME}),
    [](const auto& info) { return std::string(info.param.name); });

// The player's data folder lies on a way another user can change: the guard has no folder there, and
// nothing is made for it on that way.
TEST_F(SharedTemporaryFolder, NoGuardFolderIsMadeOnAWayAnotherUserCanChange) {
  if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
  ASSERT_TRUE(test::as_other_user(platform.temp, "mkdir -m 0777 theirs"));
  platform.roaming = platform.temp / "theirs" / "config";
  EXPECT_EQ(test::run_as_player([&] { return guard_path(platform).string(); }), "");
  EXPECT_TRUE(fs::is_empty(platform.temp / "theirs"));
  EXPECT_EQ(std::distance(fs::directory_iterator(platform.temp), fs::directory_iterator()), 1);
}

// A runtime folder is used only when it is the player's alone: theirs, and nobody else's to write or
// enter (0700, as the rule for it says).
struct RuntimeFolderCase {
  const char* name;
  uid_t owner;
  mode_t mode;
  bool used;
};

class RuntimeFolder : public SharedTemporaryFolder,
                      public ::testing::WithParamInterface<RuntimeFolderCase> {};

TEST_P(RuntimeFolder, IsUsedOnlyWhenItIsThePlayersAlone) {
  if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
  const auto& c = GetParam();
  const fs::path runtime = dir / "run" / c.name;
  fs::create_directories(runtime);
  test::open_the_way(runtime);
  ASSERT_EQ(::chown(runtime.c_str(), c.owner, c.owner), 0);
  ASSERT_EQ(::chmod(runtime.c_str(), c.mode), 0);
  platform.environment["XDG_RUNTIME_DIR"] = runtime.string();

  const auto dir_of_the_player = test::run_as_player([&] { return guard_path(platform).string(); });
  if (c.used) {
    EXPECT_EQ(dir_of_the_player, runtime.string());
    EXPECT_EQ(player_starts(platform), "first");
    EXPECT_TRUE(fs::exists(runtime / LOCK_NAME));
    return;
  }
  EXPECT_NE(dir_of_the_player, runtime.string());
  // Where the other user may write, their guard is there to obey; it is not obeyed.
  if ((c.mode & S_IWOTH) != 0) {
    const OtherUsersGuard theirs(runtime);
    EXPECT_EQ(player_starts(platform), "first");
    EXPECT_FALSE(theirs.heard_from_anyone());
  }
}

INSTANTIATE_TEST_SUITE_P(
    , RuntimeFolder,
    ::testing::Values(RuntimeFolderCase{"the_players_private", test::PLAYER_UID, 0700, true},
                      RuntimeFolderCase{"the_players_open_to_enter", test::PLAYER_UID, 0755, false},
                      RuntimeFolderCase{"the_players_open_to_all", test::PLAYER_UID, 0777, false},
                      RuntimeFolderCase{"another_users_open_to_all", test::OTHER_UID, 0777, false},
                      RuntimeFolderCase{"another_users_private", test::OTHER_UID, 0700, false}),
    [](const auto& info) { return std::string(info.param.name); });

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
