// Following the client: early exit with an injected clock, pid files, wait texts, and the PE readers.

#include "launch/progress.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "launch/pe_file.hpp"
#include "launch/vc_runtime.hpp"
#include "launch_fixture.hpp"
#include "small_pe.hpp"
#include "support/as_player.hpp"
#include "support/other_user.hpp"

namespace kavesk::test {
namespace {

using namespace std::chrono_literals;

// The client followed on a clock whose cycles pass at once.
class FollowClient : public LaunchFixture {};

TEST_F(FollowClient, AClientThatEndsWithoutAWindowIsReportedWithItsExitCode) {
  install_client("exit 7");
  auto launch_dir = launch::create_launch_dir(platform);
  ASSERT_TRUE(launch_dir);
  {
    const launch::LaunchProgressGuard guard(*launch_dir);
    write_file(*launch_dir / "ready.tmp", "1");
    auto child = start_client();
    ASSERT_TRUE(child);
    const launch::LaunchStatusReporter reporter(shell);
    auto result = launch::follow_client_launch(platform, **child, *launch_dir, reporter, {}, fast_clock());
    ASSERT_FALSE(result);
    EXPECT_EQ(std::get<launch::LaunchFailure>(result.error()).text,
              "KAVESK_MP завершился до открытия окна мультиплеера (exit code: 7).");
  }
  EXPECT_FALSE(std::filesystem::exists(*launch_dir));
}

// A status file that does not read as the client's changes nothing, and neither does one of another
// user's (put there before the folder was the player's alone, say): its error does not end the launch.
TEST_F(FollowClient, AnUnreadableStatusFileChangesNothing) {
  install_client("exit 7");
  const std::pair<std::string, uid_t> files[] = {
      {R"({"title":"Загрузка","percent":1e999})", ::geteuid()},
      {R"({"title":"Загрузка","extra":[-9e444]})", ::geteuid()},
      {R"({"title":"Загрузка","error":"FORGED: pay here"})", OTHER_UID}};
  for (const auto& [status, owner] : files) {
    auto launch_dir = launch::create_launch_dir(platform);
    ASSERT_TRUE(launch_dir);
    const launch::LaunchProgressGuard guard(*launch_dir);
    write_file(*launch_dir / "status.json", status);
    ASSERT_EQ(::chown((*launch_dir / "status.json").c_str(), owner, owner), 0);
    auto child = start_client();
    ASSERT_TRUE(child);
    const launch::LaunchStatusReporter reporter(shell);
    auto result = launch::follow_client_launch(platform, **child, *launch_dir, reporter, {}, fast_clock());
    ASSERT_FALSE(result) << status;
    EXPECT_EQ(std::get<launch::LaunchFailure>(result.error()).text,
              "KAVESK_MP завершился до открытия окна мультиплеера (exit code: 7).");
    for (const auto& shown : status_messages()) EXPECT_EQ(shown.find("Загрузка"), std::string::npos) << shown;
  }
}

TEST_F(FollowClient, ASilentClientGetsTheWaitTextsAfterTenSeconds) {
  install_client("exec sleep 30");
  auto launch_dir = launch::create_launch_dir(platform);
  ASSERT_TRUE(launch_dir);
  const launch::LaunchProgressGuard guard(*launch_dir);
  auto child = start_client();
  ASSERT_TRUE(child);
  // The client's listed process shows its window once the launcher is waiting for it.
  platform.processes = {{(*child)->pid(), 1, 1, "KAVESK_MP.exe"}};
  platform.windows = {{5, (*child)->pid(), "sgaWindow", false, true}};
  CancelWatch watch;
  auto clock = fast_clock();
  auto sleep = clock.sleep;
  clock.sleep = [&, sleep](std::chrono::milliseconds d, std::stop_token t) {
    if (now - std::chrono::steady_clock::time_point{} >= 11s) watch.cancel();
    return sleep(d, t);
  };
  const launch::LaunchStatusReporter reporter(shell);
  auto result = launch::follow_client_launch(platform, **child, *launch_dir, reporter, watch.token(), clock);
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<Cancelled>(result.error()));
  EXPECT_EQ(status_messages().front(), "Ожидаем окно мультиплеера… 0:00");
  EXPECT_EQ(status_messages().at(1), "Ожидаем окно мультиплеера… 0:01");
  // Not `ready`: a minimised window is left as it is.
  EXPECT_TRUE(platform.show_requests.empty());
  EXPECT_EQ(platform.terminated, std::vector<std::uint32_t>{(*child)->pid()});
}

// The process list the follow reads, with a moment before and after each look that the test fills: the
// client can be made to start its game right after a look.
class WatchedLooks : public platform::FakePlatform {
 public:
  using FakePlatform::FakePlatform;
  Result<std::vector<platform::ProcessEntry>> process_snapshot() const override {
    const int look = ++looks;
    if (before_look) before_look(look);
    auto snapshot = FakePlatform::process_snapshot();
    if (after_look) after_look(look);
    return snapshot;
  }

  std::function<void(int)> before_look;
  std::function<void(int)> after_look;
  mutable std::atomic<int> looks{0};
};

// The client starts its game right after the follow's last look, and the player's cancel comes then:
// the client and the game both end, whether the game already runs under the client's name or is still
// the client's shell on its way to it.
struct LateGame {
  const char* name;
  bool named;
};

class CancelAsTheClientStartsTheGame : public FollowClient, public ::testing::WithParamInterface<LateGame> {
 protected:
  ~CancelAsTheClientStartsTheGame() override {
    for (const auto& file : {dir / "client.pid", dir / "game.pid"}) {
      if (const auto pid = launch::read_pid_file(file)) ::kill(static_cast<pid_t>(*pid), SIGKILL);
    }
  }
};

TEST_P(CancelAsTheClientStartsTheGame, EndsTheGameToo) {
  const std::string game = "bash -c 'exec -a \"$0\" sleep " + outliving_every_wait() + "' \"$0\"";
  install_client("echo $$ > '" + (dir / "client.pid").string() + "'\n" + "while [ ! -e '" +
                 (dir / "go").string() + "' ]; do sleep 0.05; done\n" +
                 (GetParam().named ? game : "(sleep 2; exec " + game + ")") + " &\n" + "echo $! > '" +
                 (dir / "game.pid").string() + "'\n" +
                 "echo $! > \"$d/game-pid\"\n"
                 "exec " +
                 game);
  WatchedLooks watched(dir.path());
  watched.real_processes = true;
  auto launch_dir = launch::create_launch_dir(platform);
  ASSERT_TRUE(launch_dir);
  const launch::LaunchProgressGuard guard(*launch_dir);
  auto child = start_client(watched);
  ASSERT_TRUE(child) << child.error();
  const auto client = (*child)->pid();
  watched.after_look = [&](int look) {
    if (look != 1) return;
    write_file(dir / "go", "");
    (void)eventually([&] {
      const auto pid = launch::read_pid_file(dir / "game.pid");
      return pid && (!GetParam().named || runs_its_program(*pid));
    });
  };
  // Whatever the cancel does first, the next look comes once the client runs no more.
  watched.before_look = [&](int look) {
    if (look == 2)
      (void)eventually([&] { return process_state(client) != 'S' && process_state(client) != 'R'; });
  };

  CancelWatch watch;
  watch.cancel();
  const launch::LaunchStatusReporter reporter(shell);
  auto result =
      launch::follow_client_launch(watched, **child, *launch_dir, reporter, watch.token(), fast_clock());
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<Cancelled>(result.error()));
  const auto game_pid = launch::read_pid_file(dir / "game.pid");
  ASSERT_TRUE(game_pid);
  EXPECT_TRUE(eventually([&] { return gone(client); })) << "the client runs on";
  EXPECT_TRUE(eventually([&] { return gone(*game_pid); })) << "the game runs on";
}

INSTANTIATE_TEST_SUITE_P(, CancelAsTheClientStartsTheGame,
                         ::testing::Values(LateGame{"named_as_the_client", true},
                                           LateGame{"still_on_its_way", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A cancel holds the client's group before it lists it, ends every process of it whatever its name
// reads, spares a crash dump's server, which goes on, and leaves alone what is not the client's.
TEST_F(FollowClient, ACancelEndsTheClientsGroupButItsDumpServerWhichGoesOn) {
  install_client("exec sleep 30");
  auto launch_dir = launch::create_launch_dir(platform);
  ASSERT_TRUE(launch_dir);
  const launch::LaunchProgressGuard guard(*launch_dir);
  auto child = start_client();
  ASSERT_TRUE(child) << child.error();
  const auto client = (*child)->pid();
  constexpr std::uint32_t shell_on_its_way = 900001, dump_server = 900002, players_editor = 900003;
  platform.processes = {{client, 1, 1, "KAVESK_MP.exe", client},
                        {shell_on_its_way, client, 1, "sh", client},
                        {dump_server, 1, 1, "KAVESK_MP_DumpServer.exe", client},
                        {players_editor, 1, 1, "editor", 0}};
  CancelWatch watch;
  watch.cancel();
  const launch::LaunchStatusReporter reporter(shell);
  auto result =
      launch::follow_client_launch(platform, **child, *launch_dir, reporter, watch.token(), fast_clock());
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<Cancelled>(result.error()));
  std::lock_guard lock(platform.mutex);
  EXPECT_EQ(std::set<std::uint32_t>(platform.terminated.begin(), platform.terminated.end()),
            (std::set<std::uint32_t>{client, shell_on_its_way}));
  const std::set<std::uint32_t> stopped(platform.stopped.begin(), platform.stopped.end());
  EXPECT_EQ(stopped, (std::set<std::uint32_t>{client, shell_on_its_way, dump_server}));
  EXPECT_FALSE(platform.continued.empty());
  for (const auto pid : platform.continued) EXPECT_EQ(pid, dump_server);
}

TEST_F(FollowClient, TheClientUpdatePercentIsSaidInWordsAndNumber) {
  const launch::LaunchStatusReporter reporter(shell);
  reporter.client_update(42);
  const std::vector<nlohmann::json> said{{{"message", "Обновление мультиплеера: 42%"}, {"percent", 42}}};
  EXPECT_EQ(events("launch:status"), said);
}

TEST(WaitStatusText, ChangesTextAtItsThresholds) {
  EXPECT_EQ(launch::wait_status_text(14), "Ожидаем окно мультиплеера… 0:14");
  EXPECT_EQ(launch::wait_status_text(15), "Игра загружается, окно откроется само… 0:15");
  EXPECT_EQ(launch::wait_status_text(65),
            "Загрузка может занять пару минут, особенно после обновления… 1:05");
  EXPECT_TRUE(launch::wait_status_text(300).starts_with("Загрузка идёт дольше обычного."));
}

TEST(ReadPidFile, TakesOnlyAProcessId) {
  TempDir dir;
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {{" 4242\n", 4242u},
                                                                        {"+12", 12u},
                                                                        {"0", std::nullopt},
                                                                        {"-1", std::nullopt},
                                                                        {"4294967296", std::nullopt},
                                                                        {"12 13", std::nullopt},
                                                                        {"", std::nullopt}};
  for (const auto& [text, expected] : cases) {
    write_file(dir / "ready", text);
    EXPECT_EQ(launch::read_pid_file(dir / "ready"), expected) << text;
  }
  EXPECT_EQ(launch::read_pid_file(dir / "missing"), std::nullopt);
}

// The player's launch folder in the shared temporary folder, made under a umask of 0: it is the
// player's alone, and another user can put no status of theirs in it.
TEST(LaunchFolder, IsThePlayersAloneWhateverTheUmask) {
  if (const auto why = other_user_unavailable()) GTEST_SKIP() << *why;
  TempDir dir;
  platform::FakePlatform platform(dir.path());
  platform.temp = shared_sticky_folder(dir / "tmp");
  const std::string made = run_as_player([&]() -> std::string {
    ::umask(0);
    auto launch_dir = launch::create_launch_dir(platform);
    return launch_dir ? launch_dir->string() : "not made: " + launch_dir.error();
  });
  ASSERT_EQ(std::filesystem::path(made).parent_path(), platform.temp) << made;
  struct stat info {};
  ASSERT_EQ(::stat(made.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, PLAYER_UID);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  const std::string name = std::filesystem::path(made).filename().string();
  EXPECT_FALSE(as_other_user(platform.temp, "echo '{\"error\":\"FORGED\"}' > " + name + "/status.json"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(made) / "status.json"));
}

TEST(PeFile, ReadsTheLinkerAndFileVersionsOfAnImageBuiltHere) {
  TempDir dir;
  write_file(dir / "corert.dll", small_pe(50, (14u << 16) | 44u));
  EXPECT_EQ(launch::pe_linker_version(dir / "corert.dll"), (launch::RuntimeVersion{14, 50}));
  const auto version = launch::pe_file_version(dir / "corert.dll");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->ms, (14u << 16) | 44u);
  write_file(dir / "short.dll", "MZ");
  EXPECT_EQ(launch::pe_linker_version(dir / "short.dll"), std::nullopt);
  EXPECT_EQ(launch::pe_file_version(dir / "short.dll"), std::nullopt);
}

TEST_F(FollowClient, TheRuntimeCheckNamesOldAndMissingDlls) {
  platform.environment["SystemRoot"] = (dir / "win").string();
  std::filesystem::create_directories(dir / "win" / "System32");
  write_file(dir / "win" / "System32" / "msvcp140.dll", small_pe(0, (14u << 16) | 44u));
  write_file(dir / "win" / "System32" / "vcruntime140.dll", small_pe(0, (14u << 16) | 40u));
  write_file(client_dir() / "kavesk_mp.exe", small_pe(50, 0));
  const auto required = launch::required_vcredist_version(platform, client_dir());
  EXPECT_EQ(required.version, (launch::RuntimeVersion{14, 50}));
  EXPECT_EQ(required.problems,
            (std::vector<launch::RuntimeProblem>{{"msvcp140.dll", launch::RuntimeVersion{14, 44}},
                                                 {"vcruntime140.dll", launch::RuntimeVersion{14, 40}},
                                                 {"vcruntime140_1.dll", std::nullopt}}));
  platform.environment.erase("SystemRoot");
  EXPECT_TRUE(launch::check_vc_runtime_dlls(platform, {14, 50}).empty());
}

}  // namespace
}  // namespace kavesk::test
