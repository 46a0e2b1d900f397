// launch_connect through the dispatcher: the session step, a launch that reaches the game window,
// a cancel in the middle, and the clean-up that follows every ending.

#include <signal.h>
#include <sys/acl.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <atomic>

#include "account/session.hpp"
#include "core/files.hpp"
#include "core/settings.hpp"
#include "launch/progress.hpp"
#include "launch_fixture.hpp"
#include "net/http.hpp"
#include "support/other_user.hpp"

namespace kavesk::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// A stand-in client that writes its id to `pid_file` lives until something ends it: the launch under
// test, else this, when the test ends.
struct EndedWithTheTest {
  std::filesystem::path pid_file;
  ~EndedWithTheTest() {
    if (const auto pid = launch::read_pid_file(pid_file)) ::kill(static_cast<pid_t>(*pid), SIGKILL);
  }
};

constexpr std::string_view CONNECT_FAILED = "Не удалось подключиться к серверу. Попробуйте ещё раз.";

class SessionRefresh : public LaunchFixture {
 protected:
  void serve_refresh(int status, std::string body) {
    site.server().Post("/api/game/launcher/refresh", [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
    site.start();
    platform.environment["KAVESK_AUTH_URL"] = site.url();
  }
  // A blank address ends the launch right after the session step.
  Json connect_blank() {
    auto reply = call("launch_connect", {{"serverIp", "  "}});
    EXPECT_TRUE(reply);
    return reply ? *reply : Json();
  }
  LocalHttpServer site;
};

TEST_F(SessionRefresh, ATokenWithMoreThanADayLeftIsUsedWithoutARequest) {
  state.session_value = AuthSession{token_expiring_in(86'405), "Bob", "r"};
  serve_refresh(500, "{}");
  EXPECT_EQ(connect_blank(), (Json{{"ok", false}, {"error", CONNECT_FAILED}}));
  EXPECT_EQ(site.request_count(), 0u);
  EXPECT_THAT(status_messages(), ::testing::Not(Contains("Обновление сессии…")));
}

TEST_F(SessionRefresh, ATokenWithADayLeftIsRefreshedAndTheNewSessionKept) {
  const std::string fresh = token_expiring_in(500'000);
  state.session_value = AuthSession{token_expiring_in(86'400), "Bob", "ref-1"};
  serve_refresh(200, R"({"session":")" + fresh + R"(","refreshToken":"ref-2","user":{"username":"Bobby"}})");
  EXPECT_EQ(connect_blank(), (Json{{"ok", false}, {"error", CONNECT_FAILED}}));
  ASSERT_EQ(site.request_count(), 1u);
  EXPECT_EQ(site.requests()[0].headers.find("Authorization")->second, "Bearer ref-1");
  EXPECT_EQ(state.session_value, (AuthSession{fresh, "Bobby", "ref-2"}));
  EXPECT_EQ(platform.credentials[std::string(account::SESSION_CREDENTIAL_TARGET)],
            account::session_stored_form(AuthSession{fresh, "Bobby", "ref-2"}));
  EXPECT_THAT(status_messages(), Contains("Обновление сессии…"));
}

struct RefreshCase {
  std::string name;
  std::int64_t token_left;
  bool has_refresh_token;
  int status;
  std::string body;
  Json reply;
  bool session_kept;
};

class SessionRefreshOutcome : public SessionRefresh, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(SessionRefreshOutcome, RepliesAsTheAnswerSays) {
  const auto& c = GetParam();
  const AuthSession before{token_expiring_in(c.token_left), "Bob",
                           c.has_refresh_token ? std::optional<std::string>("r") : std::nullopt};
  state.session_value = before;
  platform.credentials[std::string(account::SESSION_CREDENTIAL_TARGET)] = "stored";
  serve_refresh(c.status, c.body);
  EXPECT_EQ(connect_blank(), c.reply) << c.name;
  EXPECT_EQ(state.session_value.has_value(), c.session_kept) << c.name;
  EXPECT_EQ(platform.credentials.contains(std::string(account::SESSION_CREDENTIAL_TARGET)), c.session_kept);
  if (!c.has_refresh_token) {
    EXPECT_EQ(site.requests()[0].headers.find("Authorization")->second, "Bearer " + before.token);
  }
}

const Json EXPIRED{{"ok", false}, {"error", "Сессия истекла. Войдите снова."}, {"reauthenticate", true}};
const Json FAILED_GENERIC{{"ok", false}, {"error", "Не удалось обновить сессию. Попробуйте ещё раз."}};
const Json LAUNCHED_ON{{"ok", false}, {"error", CONNECT_FAILED}};

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionRefreshOutcome,
    ::testing::Values(
        RefreshCase{"401 expires the session", 1000, true, 401, "{}", EXPIRED, false},
        RefreshCase{"404 with a dead token and no refresh token", -5, false, 404, "{}", EXPIRED, false},
        RefreshCase{"404 with a live token launches with it", 1000, false, 404, "{}", LAUNCHED_ON, true},
        RefreshCase{"500 with a live token launches with it", 1000, true, 500, "{}", LAUNCHED_ON, true},
        RefreshCase{"500 with a dead token gives the text", -5, true, 500, "{}", FAILED_GENERIC, true},
        RefreshCase{"a reply without refresh token and a dead token", -5, true, 200,
                    R"({"session":"x.y","user":{"username":"u"}})", FAILED_GENERIC, true},
        RefreshCase{"403 gives the site's text even with a live token", 1000, true, 403,
                    R"({"error":{"message":"Нет доступа"}})", (Json{{"ok", false}, {"error", "Нет доступа"}}),
                    true},
        RefreshCase{"403 without a text", 1000, true, 403, "not json",
                    (Json{{"ok", false}, {"error", "На аккаунте нет допуска к игровому серверу"}}), true}),
    [](const auto& info) {
      std::string name;
      for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST_F(SessionRefresh, AReplyOverTheCapIsNotTakenAndTheLaunchGoesOnWithTheLiveToken) {
  const AuthSession before{token_expiring_in(86'400), "Bob", "ref-1"};
  state.session_value = before;
  const std::string fresh = token_expiring_in(500'000);
  serve_refresh(200, R"({"session":")" + fresh + R"(","refreshToken":"ref-2","user":{"username":"Bobby"}})" +
                         std::string(net::JSON_BODY_CAP, ' '));
  EXPECT_EQ(connect_blank(), (Json{{"ok", false}, {"error", CONNECT_FAILED}}));
  EXPECT_EQ(site.request_count(), 1u);
  EXPECT_EQ(state.session_value, before);
}

TEST_F(SessionRefresh, AnUnreachableSiteWithADeadTokenNamesTheNetworkFailure) {
  state.session_value = AuthSession{token_expiring_in(-5), "Bob", "r"};
  platform.environment["KAVESK_AUTH_URL"] = refused_url("");
  const auto reply = connect_blank();
  EXPECT_THAT(reply["error"].get<std::string>(), ::testing::StartsWith("Не удалось обновить сессию ("));
  EXPECT_EQ(state.session_value->refresh_token, "r");
}

TEST_F(LaunchFixture, NoSessionAsksToSignInAgain) {
  state.session_value.reset();
  EXPECT_EQ(call("launch_connect", {{"serverIp", server_ip()}}),
            (Json{{"ok", false}, {"error", "Сессия истекла. Войдите снова."}, {"reauthenticate", true}}));
  EXPECT_FALSE(state.active_launch.running());
}

TEST_F(LaunchFixture, StartsTheClientWithItsCommandLineAndEnvironmentAndFindsTheWindow) {
  const auto seen = dir / "seen.txt";
  install_client("printf '%s\\n' \"$@\" \"$KAVESK_AUTH_SESSION\" \"$KAVESK_AUTH_SERVER\" \"$PWD\" > '" +
                 seen.string() +
                 "'\n"
                 "printf '{\"title\":\"Analyzing game data\",\"percent\":40}' > \"$d/status.json\"\n"
                 "sleep 0.5\necho 4242 > \"$d/ready\"\nsleep 1");
  platform.windows = {{77, 4242, "sgaWindow", true, false}};
  const std::string token = state.session_value->token;

  auto reply = call("launch_connect", {{"serverIp", " " + server_ip() + " "}});

  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (Json{{"ok", true}}));
  EXPECT_EQ(platform.foreground, 77u);
  EXPECT_EQ(read_file(seen),
            std::string("+set\nros_devMode\n1\n-b1436\n-pure_1\nkavesk_mp://connect/http://") + server_ip() +
                "/\n" + token + "\nkavesk-main\n" + client_dir().string() + "\n");
  EXPECT_THAT(status_messages(), Contains("Анализ данных игры"));
  EXPECT_EQ(clientenv::read_ini_value(client_dir() / "CitizenFX.ini", "SavedBuildNumber"), "1436");
  EXPECT_TRUE(launch_dirs().empty());
  EXPECT_FALSE(state.active_launch.running());
  EXPECT_THAT(shell_lines(), Contains(::testing::Truly([](const Json& line) {
                return line.dump().find("tray") != std::string::npos;
              })));
}

// The moment the launch starts the client, another program takes the client's name: what starts is the
// file the launch judged, never the name looked up again.
TEST_F(LaunchFixture, StartsTheVeryFileItJudgedWhateverTakesItsNameAfterwards) {
  const auto ran = dir / "ran.txt";
  install_client("echo judged > '" + ran.string() + "'\necho 4242 > \"$d/ready\"\nsleep 1");
  platform.windows = {{77, 4242, "sgaWindow", true, false}};
  platform.on_spawn = [&](const platform::SpawnRequest&) {
    const auto other = dir / "other.exe";
    write_file(other, "#!/bin/sh\necho swapped > '" + ran.string() +
                          "'\necho 4242 > \"$KAVESK_LAUNCH_PROGRESS_DIR/ready\"\n");
    std::filesystem::permissions(other, std::filesystem::perms::owner_all);
    std::filesystem::rename(other, client_dir() / "KAVESK_MP.exe");
  };

  auto reply = call("launch_connect", {{"serverIp", server_ip()}});

  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (Json{{"ok", true}}));
  EXPECT_EQ(read_file(ran), "judged\n");
}

TEST_F(LaunchFixture, CancelInTheMiddleEndsTheClientAndEmptiesTheSlot) {
  const EndedWithTheTest client{dir / "client.pid"};
  install_client("echo $$ > '" + client.pid_file.string() +
                 "'\nprintf '{\"title\":\"Signing in with Rockstar Games\"}' > \"$d/status.json\"\n"
                 "echo kept > \"$d/foreign\"\nexec sleep " +
                 outliving_every_wait());
  auto pending = start("launch_connect", {{"serverIp", server_ip()}});
  ASSERT_TRUE(wait_for_status("Вход в Rockstar Games"));

  EXPECT_EQ(call("launch_connect", {{"serverIp", server_ip()}}),
            (Json{{"ok", false}, {"error", "Подключение уже выполняется…"}}));
  EXPECT_EQ(call("launch_cancel"), (Json{{"ok", true}}));

  ASSERT_EQ(pending.wait_for(patience()), std::future_status::ready);
  EXPECT_EQ(pending.get(), (Json{{"ok", false}, {"cancelled", true}}));
  EXPECT_FALSE(state.active_launch.running());
  EXPECT_EQ(call("launch_cancel"), (Json{{"ok", false}}));
  // The client's own file keeps the folder; the progress files are gone.
  const auto left = launch_dirs();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(left[0] / "status.json"));
}

TEST_F(LaunchFixture, ClosingTheLauncherDuringTheFollowLoopEndsTheLaunch) {
  const EndedWithTheTest client{dir / "client.pid"};
  install_client(
      "echo $$ > '" + client.pid_file.string() +
      "'\nprintf '{\"title\":\"Signing in with Rockstar Games\"}' > \"$d/status.json\"\nexec sleep " +
      outliving_every_wait());
  auto pending = start("launch_connect", {{"serverIp", server_ip()}});
  ASSERT_TRUE(wait_for_status("Вход в Rockstar Games"));

  // The launcher's close waits for every task; a launch that ignored it would keep it waiting for as
  // long as the client runs.
  auto closing = std::async(std::launch::async, [this] { tasks.shutdown(); });
  const bool closed = closing.wait_for(patience(std::chrono::seconds(10))) == std::future_status::ready;
  EXPECT_TRUE(closed) << "the launch kept the launcher from closing";
  // A launch that missed the close is cancelled by hand, so the test ends rather than hangs.
  if (!closed) call("launch_cancel");
  closing.get();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(pending.get(), (Json{{"ok", false}, {"cancelled", true}}));
  EXPECT_FALSE(state.active_launch.running());
}

TEST_F(LaunchFixture, AServerThatDoesNotAnswerStopsTheLaunchAndLeavesTheIniAlone) {
  install_client("exit 0");
  game_server.stop();
  EXPECT_EQ(call("launch_connect", {{"serverIp", server_ip()}}),
            (Json{{"ok", false}, {"error", "Сервер недоступен. Попробуйте позже."}}));
  EXPECT_EQ(clientenv::read_ini_value(client_dir() / "CitizenFX.ini", "SavedBuildNumber"), std::nullopt);
  EXPECT_TRUE(platform.spawned.empty());
}

TEST_F(LaunchFixture, MissingGameFolderIsShown) {
  install_client("exit 0");
  std::filesystem::remove(dir / "game" / "RDR2.exe");
  EXPECT_EQ(call("launch_connect", {{"serverIp", server_ip()}}),
            (Json{{"ok", false}, {"error", "Укажите папку Red Dead Redemption 2"}}));
}

// A launch refused because the client folder, or the way to it, is not the player's alone.
Json refused_as_not_the_players() {
  return Json{{"ok", false}, {"error", std::string(clientenv::NOT_THE_PLAYERS_FOLDER)}};
}

// The client folder sits in a folder both users can write to, and what stands at its name is the
// other user's: a folder of theirs open to all, or their link to such a folder, holding a program of
// theirs named as the client. The launch refuses it whether the client update runs first or, in
// developer mode, does not: no program is started, and the player is told why.
struct ForeignClientAtLaunch {
  const char* name;
  const char* script;  // run as the other user in the shared folder
  bool developer_mode;
};

class LaunchFromAnotherUsersFolder : public LaunchFixture,
                                     public ::testing::WithParamInterface<ForeignClientAtLaunch> {};

TEST_P(LaunchFromAnotherUsersFolder, StartsNothing) {
  if (const auto why = other_user_unavailable()) GTEST_SKIP() << *why;
  const std::filesystem::path players = dir / "players-client";
  std::filesystem::rename(client_dir(), players);
  shared_sticky_folder(client_dir().parent_path());
  ASSERT_TRUE(as_other_user(client_dir().parent_path(), GetParam().script));
  // What an install into it left there, and their program at the client's name.
  std::filesystem::copy(players, client_dir(), std::filesystem::copy_options::recursive);
  install_client("echo started > '" + (dir / "started").string() + "'");
  const bool developer_mode = GetParam().developer_mode;
  ASSERT_TRUE(
      update_settings(state, platform, [&](LauncherSettings& s) { s.developerMode = developer_mode; }));

  EXPECT_EQ(call("launch_connect", {{"serverIp", server_ip()}}), refused_as_not_the_players());
  EXPECT_TRUE(platform.spawned.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "started"));
  EXPECT_FALSE(state.active_launch.running());
}

INSTANTIATE_TEST_SUITE_P(
    , LaunchFromAnotherUsersFolder,
    ::testing::Values(ForeignClientAtLaunch{"their_folder", "mkdir -m 0777 KAVESK_MP", false},
                      ForeignClientAtLaunch{"their_link", "mkdir -m 0777 theirs && ln -s theirs KAVESK_MP",
                                            false},
                      ForeignClientAtLaunch{"their_folder_developer_mode", "mkdir -m 0777 KAVESK_MP", true},
                      ForeignClientAtLaunch{"their_link_developer_mode",
                                            "mkdir -m 0777 theirs && ln -s theirs KAVESK_MP", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Where anyone may rename (a shared folder without the sticky bit), the other user swaps the player's
// client folder for one of theirs while the launch asks the game server for its settings, after the
// client was checked: the launch looks again as it starts the client and starts nothing.
TEST_F(LaunchFixture, AClientFolderSwappedWhileTheLaunchGetsReadyStartsNothing) {
  if (const auto why = other_user_unavailable()) GTEST_SKIP() << *why;
  install_client("exit 0");
  const std::filesystem::path shared = shared_sticky_folder(client_dir().parent_path());
  std::filesystem::permissions(shared, std::filesystem::perms::all);
  const std::filesystem::path started = dir / "started";
  LocalHttpServer swapping;
  swapping.server().Get("/info.json", [&](const httplib::Request&, httplib::Response& res) {
    EXPECT_TRUE(as_other_user(shared,
                              "mv KAVESK_MP players && mkdir -m 0777 KAVESK_MP && "
                              "printf '#!/bin/sh\necho started > " +
                                  started.string() +
                                  "\n' > KAVESK_MP/KAVESK_MP.exe && chmod 0755 KAVESK_MP/KAVESK_MP.exe"));
    res.set_content(R"({"vars":{"sv_enforceGameBuild":"1436"}})", "application/json");
  });
  swapping.start();

  EXPECT_EQ(call("launch_connect", {{"serverIp", "127.0.0.1:" + std::to_string(swapping.port())}}),
            refused_as_not_the_players());
  EXPECT_TRUE(platform.spawned.empty());
  EXPECT_FALSE(std::filesystem::exists(started));
}

// The player's own client folder sits in a shared folder (sticky, as /tmp is) that the other user
// owns, so the sticky bit does not hold them back. The launch refuses it whether the client update
// runs first or, in developer mode, does not.
class LaunchInAStickyFolderOfAnotherUser : public LaunchFixture, public ::testing::WithParamInterface<bool> {
 protected:
  // The shared folder that holds the client folder.
  std::filesystem::path share_with_the_other_user() {
    install_client("exit 0");
    const bool developer_mode = GetParam();
    EXPECT_TRUE(
        update_settings(state, platform, [&](LauncherSettings& s) { s.developerMode = developer_mode; }));
    const std::filesystem::path shared = shared_sticky_folder(client_dir().parent_path());
    EXPECT_EQ(::chown(shared.c_str(), OTHER_UID, OTHER_UID), 0);
    return shared;
  }
};

INSTANTIATE_TEST_SUITE_P(, LaunchInAStickyFolderOfAnotherUser, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "developer_mode" : "with_update"; });

// The moment the launch starts the client, the other user renames the player's folder away and puts
// their own in its place: the launch has refused the folder already, and no program of theirs runs.
TEST_P(LaunchInAStickyFolderOfAnotherUser, IsRefusedBeforeTheirSwapCanRun) {
  if (const auto why = other_user_unavailable()) GTEST_SKIP() << *why;
  const std::filesystem::path shared = share_with_the_other_user();
  const std::filesystem::path started = dir / "started";
  platform.on_spawn = [&](const platform::SpawnRequest&) {
    EXPECT_TRUE(as_other_user(shared,
                              "mv KAVESK_MP players && mkdir -m 0755 KAVESK_MP && "
                              "printf '#!/bin/sh\necho started > " +
                                  started.string() +
                                  "\n' > KAVESK_MP/KAVESK_MP.exe && chmod 0755 KAVESK_MP/KAVESK_MP.exe"));
  };

  EXPECT_EQ(call("launch_connect", {{"serverIp", server_ip()}}), refused_as_not_the_players());
  EXPECT_TRUE(platform.spawned.empty());
  EXPECT_FALSE(std::filesystem::exists(started));
}

// Once the launch has checked the client folder, the shared folder becomes the other user's and they
// put their link to the player's private folder at its name, just before the launch clears the caches
// and writes the client's settings. Nothing of the player's is written or removed through it.
TEST_P(LaunchInAStickyFolderOfAnotherUser, ADetourBetweenTheChecksWritesAndRemovesNothingOfThePlayers) {
  if (const auto why = other_user_unavailable()) GTEST_SKIP() << *why;
  const std::filesystem::path shared = share_with_the_other_user();
  // The shared folder is root's while the launch judges it, so the detour comes after that judgement.
  ASSERT_EQ(::chown(shared.c_str(), 0, 0), 0);
  ASSERT_TRUE(update_settings(state, platform, [](LauncherSettings& s) { s.clearCacheOnLaunch = true; }));
  const std::filesystem::path own = dir / "private";
  write_file(own / "CitizenFX.ini", "the player's notes");
  write_file(own / "data" / "cache" / "letter.txt", "the player's letter");
  write_file(own / "logs" / "diary.log", "the player's diary");
  std::filesystem::permissions(own, std::filesystem::perms::owner_all);
  std::atomic<bool> detoured{false};
  platform.on_env = [&](std::string_view name) {
    if (name != "SystemRoot" || detoured.exchange(true)) return;
    EXPECT_EQ(::chown(shared.c_str(), OTHER_UID, OTHER_UID), 0);
    EXPECT_TRUE(as_other_user(shared, "mv KAVESK_MP players && ln -s '" + own.string() + "' KAVESK_MP"));
  };

  EXPECT_EQ(call("launch_connect", {{"serverIp", server_ip()}}), refused_as_not_the_players());
  EXPECT_TRUE(detoured);
  EXPECT_EQ(read_file(own / "CitizenFX.ini"), "the player's notes");
  EXPECT_EQ(read_file(own / "data" / "cache" / "letter.txt"), "the player's letter");
  EXPECT_EQ(read_file(own / "logs" / "diary.log"), "the player's diary");
  EXPECT_TRUE(platform.spawned.empty());
}

// The client folder is the player's, and another user may write into it: as a member of the group
// the folder gives write to (the player's own group, shared), or as a user its access list names.
// They put their program at the client's name before the launch: it is refused, and nothing runs.
struct OtherWriter {
  const char* name;
  bool by_group;  // else by the access list
};

class LaunchFromAFolderAnotherUserMayWrite : public LaunchFixture,
                                             public ::testing::WithParamInterface<OtherWriter> {};

TEST_P(LaunchFromAFolderAnotherUserMayWrite, StartsNothing) {
  if (const auto why = other_user_unavailable()) GTEST_SKIP() << *why;
  install_client("exit 0");
  std::optional<SharedGroup> group;
  std::optional<gid_t> writers;
  if (GetParam().by_group) {
    group.emplace();
    ASSERT_TRUE(group->gid());
    writers = group->gid();
    ASSERT_EQ(::chown(client_dir().c_str(), ::geteuid(), *writers), 0);
    ASSERT_EQ(::chmod(client_dir().c_str(), 0775), 0);
  } else {
    acl_t acl = ::acl_from_text("u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx");
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(::acl_set_file(client_dir().c_str(), ACL_TYPE_ACCESS, acl), 0);
    ::acl_free(acl);
  }
  open_the_way(client_dir());
  const std::filesystem::path started = dir / "started";
  ASSERT_TRUE(as_other_user(client_dir(),
                            "rm -f KAVESK_MP.exe && printf '#!/bin/sh\necho started > " + started.string() +
                                "\n' > KAVESK_MP.exe && chmod 0755 KAVESK_MP.exe",
                            writers));

  EXPECT_EQ(call("launch_connect", {{"serverIp", server_ip()}}), refused_as_not_the_players());
  EXPECT_TRUE(platform.spawned.empty());
  EXPECT_FALSE(std::filesystem::exists(started));
}

INSTANTIATE_TEST_SUITE_P(, LaunchFromAFolderAnotherUserMayWrite,
                         ::testing::Values(OtherWriter{"group_member", true},
                                           OtherWriter{"access_list_writer", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A client that is read by an interpreter (a script here, a Windows program through the system's
// handler for foreign formats) knows itself by the name it was started under, its $0, and the game it
// starts under that name is known by it too. It says nothing, then starts its game, which opens the
// window: the launch follows both by the client's name, as on Windows.
class ClientNamedByItsStart : public LaunchFixture {
 protected:
  ClientNamedByItsStart() {
    platform.real_processes = true;
    // Each lives until something ends it: the cancel under test, else the teardown.
    const std::string under_the_clients_name =
        "bash -c 'exec -a \"$0\" sleep " + outliving_every_wait() + "' \"$0\"";
    install_client("echo $$ > '" + client_pid_file().string() + "'\nsleep 1\n" + under_the_clients_name +
                   " &\necho $! > '" + game_pid_file().string() + "'\nexec " + under_the_clients_name);
  }
  ~ClientNamedByItsStart() override {
    for (const auto& file : {client_pid_file(), game_pid_file()}) {
      if (const auto pid = launch::read_pid_file(file)) ::kill(static_cast<pid_t>(*pid), SIGKILL);
    }
  }

  std::filesystem::path client_pid_file() { return dir / "client.pid"; }
  std::filesystem::path game_pid_file() { return dir / "game.pid"; }

  // Both started and named as they will stay: the client, and the game it started under its name.
  ::testing::AssertionResult both_started() {
    return eventually([&] {
      const auto client = launch::read_pid_file(client_pid_file());
      const auto game = launch::read_pid_file(game_pid_file());
      return client && game && runs_its_program(*client) && runs_its_program(*game);
    });
  }
};

TEST_F(ClientNamedByItsStart, TheGamesWindowIsFoundAndFocused) {
  auto pending = start("launch_connect", {{"serverIp", server_ip()}});
  ASSERT_TRUE(both_started());
  const auto game = launch::read_pid_file(game_pid_file());
  {
    std::lock_guard lock(platform.mutex);
    platform.windows = {{77, *game, "sgaWindow", true, false}};
  }
  // The client said nothing, so the launch looks for the window after ten seconds of silence.
  const bool launched = pending.wait_for(patience(std::chrono::seconds(40))) == std::future_status::ready;
  if (!launched) call("launch_cancel");
  ASSERT_TRUE(launched) << "the launch did not find the window of the game the client started";
  EXPECT_EQ(pending.get(), (Json{{"ok", true}}));
  std::lock_guard lock(platform.mutex);
  EXPECT_EQ(platform.foreground, 77u);
}

TEST_F(ClientNamedByItsStart, ACancelEndsTheClientAndTheGameItStarted) {
  auto pending = start("launch_connect", {{"serverIp", server_ip()}});
  ASSERT_TRUE(both_started());
  const auto client = launch::read_pid_file(client_pid_file());
  const auto game = launch::read_pid_file(game_pid_file());
  EXPECT_EQ(call("launch_cancel"), (Json{{"ok", true}}));
  ASSERT_EQ(pending.wait_for(patience()), std::future_status::ready);
  EXPECT_EQ(pending.get(), (Json{{"ok", false}, {"cancelled", true}}));
  EXPECT_TRUE(eventually([&] { return gone(*client); })) << "the client runs on";
  EXPECT_TRUE(eventually([&] { return gone(*game); })) << "the game runs on";
}

// A client that starts a program of its own folder, found from its own path ($0), through a spawner
// that closes every descriptor but the standard ones, as most do: the program starts, and it too sees
// the client's real folder.
TEST_F(ClientNamedByItsStart, AProgramBesideItStartsThroughASpawnerThatClosesDescriptors) {
  const auto child_ran = dir / "child-ran";
  install_client(
      "exec bash -c 'for fd in /proc/self/fd/*; do n=${fd##*/}; [ \"$n\" -gt 2 ] && eval \"exec $n>&-\"; "
      "done 2>/dev/null; exec \"$(dirname \"$1\")/child\"' spawner \"$0\"");
  write_file(client_dir() / "child", "#!/bin/sh\necho \"$0\" > '" + child_ran.string() + "'\n");
  std::filesystem::permissions(client_dir() / "child", std::filesystem::perms::owner_all);

  auto pending = start("launch_connect", {{"serverIp", server_ip()}});
  const bool ran = static_cast<bool>(eventually([&] { return std::filesystem::exists(child_ran); }));
  if (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) (void)call("launch_cancel");
  (void)pending.wait_for(patience());
  ASSERT_TRUE(ran) << "the program beside the client did not start";
  EXPECT_EQ(read_file(child_ran), (std::filesystem::canonical(client_dir()) / "child").string() + "\n");
}

}  // namespace
}  // namespace kavesk::test
