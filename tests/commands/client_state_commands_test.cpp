// The state snapshot, the settings switches and the client settings commands, through the dispatcher.

#include <gtest/gtest.h>

#include <future>

#include "clientenv/client_settings.hpp"
#include "clientenv/folders.hpp"
#include "clientenv/ini.hpp"
#include "commands/dispatch.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "deployment.hpp"
#include "platform/fake/fake_platform.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/as_player.hpp"
#include "support/eventually.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

namespace kavesk::commands {
namespace {

namespace fs = std::filesystem;
namespace ce = clientenv;
using test::read_file;
using test::TempDir;
using test::write_file;

// Fixture that runs each command through dispatch_command against a fake platform rooted in a temp
// folder, with a headless shell whose event callback drops everything. Members are built in
// declaration order, so dir exists before platform takes its path, and state, shell, platform and
// tasks all exist before app is given references to them.
class ClientStateCommands : public testing::Test {
 protected:
  ClientStateCommands()
      : platform(dir.path()), shell([](const Json&) {}), app(state, shell, platform, tasks) {
    // The stored client folder is reset on setup and again on teardown, so a folder chosen by one
    // test never shows up in the next.
    ce::store_client_dir(std::nullopt);
  }
  ~ClientStateCommands() override {
    // The runner is shut down in the destructor body, before any member is destroyed, so no
    // command still running on it can reach app or state after they are gone.
    tasks.shutdown();
    ce::store_client_dir(std::nullopt);
  }

  // The call's outcome, once the command has answered from its own thread.
  CallResult call(std::string_view name, Json args = Json::object()) {
    // The promise sits behind a shared_ptr because the completion callback is copied into the
    // dispatcher and may fire on another thread; the copy keeps the promise alive until set_value
    // runs.
    auto answer = std::make_shared<std::promise<CallResult>>();
    auto future = answer->get_future();
    dispatch_command(app, name, args, [answer](CallResult result) { answer->set_value(std::move(result)); });
    // Blocks until the command's callback has delivered a result, so every helper call is
    // synchronous for the test.
    return future.get();
  }
  // Unwraps a successful call; a failed call is recorded as a non-fatal failure with its error
  // text, and a null Json is returned so the test can go on.
  Json reply(std::string_view name, Json args = Json::object()) {
    auto result = call(name, std::move(args));
    EXPECT_TRUE(result) << result.error();
    return result ? *result : Json();
  }

  // A client folder with all its markers, chosen as the current one.
  fs::path install_client() {
    const fs::path client = dir / "client";
    write_file(client / "KAVESK_MP.exe", "MZ");
    write_file(client / "components.json", "{}");
    fs::create_directories(client / "citizen");
    // Both the in-memory settings and the stored client folder point at the same path, so the
    // snapshot and the commands see one client whichever source they read.
    state.settings.with([&](LauncherSettings& s) { s.clientDir = client; });
    ce::store_client_dir(client);
    return client;
  }

  TempDir dir;
  platform::FakePlatform platform;
  HeadlessShell shell;
  TaskRunner tasks;
  AppState state;
  App app;
};

// With no settings file, no client and no session, the snapshot reports defaults: both the client
// folder and the install folder fall back to platform.local / "KAVESK_MP", and install.free echoes
// the fake's free_bytes, 5000.
TEST_F(ClientStateCommands, FreshInstallGivesEveryKeyWithDefaults) {
  platform.free_bytes = 5000;
  const Json state_reply = reply("app_get_state");
  const std::string default_dir = (platform.local / "KAVESK_MP").string();
  const Json expected = {
      {"authUser", nullptr},
      {"clearCacheOnLaunch", true},
      {"client",
       {{"dir", default_dir},
        {"found", false},
        {"install", {{"dir", default_dir}, {"existing", false}, {"free", 5000}}},
        {"lost", false}}},
      {"devMode", true},
      {"developerMode", false},
      {"ended", Json::array()},
      {"gameFound", false},
      {"gamePath", nullptr},
      {"graphicsApi", nullptr},
      {"mpSettings", ce::mp_settings_json(ce::read_mp_settings(platform))},
      {"nvOverlay", false},
      {"running", Json::array()},
      {"version", std::string(deployment::product_version)},
  };
  EXPECT_EQ(state_reply, expected);
  // Even with no RedM config file the multiplayer settings include game_useAudioFrameLimiter as
  // true, so the defaults are not all off.
  EXPECT_EQ(state_reply["mpSettings"]["game_useAudioFrameLimiter"], true);
  EXPECT_FALSE(fs::exists(settings_path(platform))) << "nothing to align, nothing written";
}

TEST_F(ClientStateCommands, SnapshotReadsTheClientTheGameAndTheSession) {
  const fs::path client = install_client();
  const fs::path game = dir / "game";
  // IVPath becomes gamePath in the snapshot, and DisableNVSP "0" is what yields nvOverlay true
  // further down.
  ASSERT_TRUE(ce::write_ini_value(client / "CitizenFX.ini", "IVPath", game.string()));
  ASSERT_TRUE(ce::write_ini_value(client / "CitizenFX.ini", "DisableNVSP", "0"));
  write_file(ce::redm_cfg_path(platform), "seta \"nui_useFixedSize\" \"true\"\n");
  {
    // The session is set under session_lock, the same lock the snapshot waits on in
    // SnapshotWaitsForTheSessionHolder.
    std::lock_guard lock(state.session_lock);
    state.session_value = AuthSession{"token", "Игрок", std::nullopt};
  }
  Json r = reply("app_get_state");
  EXPECT_EQ(r["authUser"], "Игрок");
  EXPECT_EQ(r["client"]["dir"], client.string());
  EXPECT_EQ(r["client"]["found"], true);
  EXPECT_EQ(r["client"]["install"]["dir"], client.string());
  EXPECT_EQ(r["client"]["install"]["existing"], true);
  EXPECT_EQ(r["gamePath"], game.string());
  EXPECT_EQ(r["gameFound"], false) << "no RDR2.exe there";
  EXPECT_EQ(r["nvOverlay"], true);
  EXPECT_EQ(r["mpSettings"]["nui_useFixedSize"], true);

  // gameFound turns true once RDR2.exe appears under gamePath, with no other change.
  write_file(game / "RDR2.exe", "MZ");
  EXPECT_EQ(reply("app_get_state")["gameFound"], true);

  // The chosen folder was deleted: an install goes to the default folder again.
  fs::remove_all(client);
  r = reply("app_get_state");
  // After the folder is removed, client.dir still names the chosen path and lost stays false,
  // while install.dir switches back to the default.
  EXPECT_EQ(r["client"]["dir"], client.string());
  EXPECT_EQ(r["client"]["found"], false);
  EXPECT_EQ(r["client"]["lost"], false);
  EXPECT_EQ(r["client"]["install"]["dir"], (platform.local / "KAVESK_MP").string());
}

TEST_F(ClientStateCommands, GraphicsApiFollowsSystemXmlAndIsKeptWhenItIsMissing) {
  // While system.xml is absent, the remembered value is reported as it is; once the file names
  // Vulkan, the snapshot both reports "vulkan" and stores it in the config file and in memory.
  state.settings.with([](LauncherSettings& s) { s.graphicsApi = "dx12"; });
  EXPECT_EQ(reply("app_get_state")["graphicsApi"], "dx12");
  EXPECT_FALSE(fs::exists(settings_path(platform))) << "system.xml missing: nothing written";

  write_file(ce::system_xml_path(platform), "<API>kSettingAPI_Vulkan</API>");
  EXPECT_EQ(reply("app_get_state")["graphicsApi"], "vulkan");
  EXPECT_EQ(load_settings(platform).graphicsApi, "vulkan");
  EXPECT_EQ(settings_snapshot(state).graphicsApi, "vulkan");
}

TEST_F(ClientStateCommands, SnapshotWaitsForTheSessionHolder) {
  // The test thread holds session_lock, so the dispatched snapshot has to block; eventually polls
  // until exactly one waiter is counted, and the zero-length wait_for shows no answer has come
  // yet.
  std::unique_lock held(state.session_lock);
  auto answer = std::make_shared<std::promise<CallResult>>();
  auto future = answer->get_future();
  dispatch_command(app, "app_get_state", Json::object(),
                   [answer](CallResult result) { answer->set_value(std::move(result)); });
  ASSERT_TRUE(kavesk::test::eventually([&] { return state.session_lock.waiting() == 1; }));
  EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The session is changed before the unlock, so the reply "after" proves the snapshot reads the
  // session only once it holds the lock.
  state.session_value = AuthSession{"t", "after", std::nullopt};
  held.unlock();
  EXPECT_EQ((*future.get())["authUser"], "after");
}

// One row per boolean switch: the command name, the JSON key used both in its reply and in the
// snapshot, and a pointer-to-member so one test body can check any of the flags.
struct SwitchCase {
  const char* command;
  const char* key;
  bool LauncherSettings::*field;
};
class SettingsSwitch : public ClientStateCommands, public testing::WithParamInterface<SwitchCase> {};

TEST_P(SettingsSwitch, ChangesMemoryAndFileAndRepliesTheValue) {
  const auto& c = GetParam();
  // Both values are tried, so at least one call changes the flag whatever its default is.
  for (bool value : {false, true}) {
    EXPECT_EQ(reply(c.command, {{"enabled", value}}), (Json{{"ok", true}, {c.key, value}}));
    EXPECT_EQ(settings_snapshot(state).*c.field, value);
    EXPECT_EQ(load_settings(platform).*c.field, value);
  }
}

TEST_P(SettingsSwitch, AFailedWriteStillChangesMemory) {
  const auto& c = GetParam();
  // roaming is made a regular file so the config folder cannot be created; flipping the current
  // value makes the change in memory visible even though saving fails, and the reply still says
  // ok.
  platform.roaming = dir / "blocked";
  write_file(platform.roaming, "");  // config.json's folder cannot be made
  const bool flipped = !(settings_snapshot(state).*c.field);
  EXPECT_EQ(reply(c.command, {{"enabled", flipped}}), (Json{{"ok", true}, {c.key, flipped}}));
  EXPECT_EQ(reply("app_get_state")[c.key], flipped);
}

TEST_P(SettingsSwitch, BadArgumentFailsTheCallAndChangesNothing) {
  const auto& c = GetParam();
  const LauncherSettings before = settings_snapshot(state);
  // A missing key fails the call with the dispatcher's exact message, naming the command twice; a
  // string or a null is rejected as well, and the settings compare equal to the earlier copy.
  const auto missing = call(c.command);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            format_text("invalid args `enabled` for command `{}`: command {} missing required key enabled",
                        {c.command, c.command}));
  EXPECT_FALSE(call(c.command, {{"enabled", "true"}}));
  EXPECT_FALSE(call(c.command, {{"enabled", nullptr}}));
  EXPECT_EQ(settings_snapshot(state), before);
}

// The name generator uses each row's key, so the tests are named after devMode, developerMode and
// clearCacheOnLaunch.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsSwitch,
                         testing::Values(SwitchCase{"settings_set_dev_mode", "devMode",
                                                    &LauncherSettings::devMode},
                                         SwitchCase{"settings_set_developer_mode", "developerMode",
                                                    &LauncherSettings::developerMode},
                                         SwitchCase{"cache_set_clear_on_launch", "clearCacheOnLaunch",
                                                    &LauncherSettings::clearCacheOnLaunch}),
                         [](const auto& info) { return std::string(info.param.key); });

TEST_F(ClientStateCommands, GraphicsApiCommandWritesSystemXmlThenTheSettings) {
  // Without system.xml the command still succeeds as a call but answers ok:false, and no
  // graphicsApi is stored.
  const auto failed = reply("graphics_set_api", {{"api", "dx12"}});
  EXPECT_EQ(failed, (Json{{"ok", false}, {"error", "Не удалось изменить графический API"}}));
  EXPECT_FALSE(settings_snapshot(state).graphicsApi);

  write_file(ce::system_xml_path(platform), "<x>\n<API>kSettingAPI_DX12</API>\n</x>\n");
  // Here both "DX12" and the empty string give vulkan; the API line is rewritten in place and the
  // lines around it are kept.
  for (const char* api : {"DX12", ""}) {
    EXPECT_EQ(reply("graphics_set_api", {{"api", api}}), (Json{{"ok", true}, {"graphicsApi", "vulkan"}}));
  }
  EXPECT_EQ(read_file(ce::system_xml_path(platform)), "<x>\n<API>kSettingAPI_Vulkan</API>\n</x>\n");
  EXPECT_EQ(reply("graphics_set_api", {{"api", "dx12"}}), (Json{{"ok", true}, {"graphicsApi", "dx12"}}));
  EXPECT_EQ(load_settings(platform).graphicsApi, "dx12");
  // A number for api fails the call itself rather than giving an ok:false reply.
  EXPECT_FALSE(call("graphics_set_api", {{"api", 12}}));
}

TEST_F(ClientStateCommands, OverlayCommandNeedsAClient) {
  // With no client folder the overlay command answers ok:false; once a client exists the value is
  // written and the snapshot reads it back from the client's ini.
  EXPECT_EQ(reply("graphics_set_nv_overlay", {{"enabled", true}}),
            (Json{{"ok", false}, {"error", "Не удалось изменить настройку оверлея"}}));
  install_client();
  EXPECT_EQ(reply("graphics_set_nv_overlay", {{"enabled", true}}), (Json{{"ok", true}, {"nvOverlay", true}}));
  EXPECT_EQ(reply("app_get_state")["nvOverlay"], true);
  EXPECT_EQ(reply("graphics_set_nv_overlay", {{"enabled", false}}),
            (Json{{"ok", true}, {"nvOverlay", false}}));
}

TEST_F(ClientStateCommands, MultiplayerSettingChecksItsKeyThenTheGameThenWrites) {
  const auto bad_type = call("mp_set_setting", {{"key", "nui_useFixedSize"}, {"enabled", "true"}});
  ASSERT_FALSE(bad_type);
  EXPECT_TRUE(bad_type.error().starts_with("invalid args `enabled` for command `mp_set_setting`: "))
      << bad_type.error();

  platform.processes = {{.pid = 5, .parent_pid = 1, .threads = 4, .exe_name = "RedM.exe"}};
  // The upper-case key is rejected as unknown even while RedM.exe runs, so the key is checked
  // case-sensitively before the running game is.
  EXPECT_EQ(reply("mp_set_setting", {{"key", "NUI_USEFIXEDSIZE"}, {"enabled", true}}),
            (Json{{"ok", false}, {"error", "Неизвестная настройка"}}));
  // A valid key with RedM.exe running is refused and no config file is created.
  EXPECT_EQ(reply("mp_set_setting", {{"key", "nui_useFixedSize"}, {"enabled", true}}),
            (Json{{"ok", false}, {"error", "Закройте игру, чтобы изменить настройку"}}));
  EXPECT_FALSE(fs::exists(ce::redm_cfg_path(platform)));

  platform.processes.clear();
  const Json r = reply("mp_set_setting", {{"key", "nui_useFixedSize"}, {"enabled", true}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["mpSettings"]["nui_useFixedSize"], true);
  // With no game running the write creates the config file with a header line and CRLF line ends.
  EXPECT_EQ(read_file(ce::redm_cfg_path(platform)),
            "// generated by CitizenFX\r\nseta \"nui_useFixedSize\" \"true\"\r\n");

  write_file(ce::redm_cfg_path(platform), "\xFF\xFE");
  // With this content already in the file the update answers ok:false and leaves the file's bytes
  // untouched.
  EXPECT_EQ(reply("mp_set_setting", {{"key", "nui_useFixedSize"}, {"enabled", false}}),
            (Json{{"ok", false}, {"error", "Не удалось изменить настройку"}}));
  EXPECT_EQ(read_file(ce::redm_cfg_path(platform)), "\xFF\xFE");
}

TEST_F(ClientStateCommands, ClearingTheCacheNeedsTheClientExecutable) {
  // The citizen folder and a cache exist but no KAVESK_MP.exe, so clearing is refused and the
  // cache stays.
  fs::create_directories(dir / "client" / "citizen");
  write_file(dir / "client" / "data" / "cache" / "x", "x");
  ce::store_client_dir(dir / "client");
  EXPECT_EQ(reply("redm_clear_server_cache"), (Json{{"ok", false}, {"error", "Клиент KAVESK_MP не найден"}}));
  EXPECT_TRUE(fs::exists(dir / "client" / "data" / "cache" / "x"));

  install_client();
  write_file(dir / "client" / "data" / "server-cache-priv" / "y", "y");
  // With the executable present, cache and server-cache-priv are both removed and listed in the
  // reply in that order.
  EXPECT_EQ(reply("redm_clear_server_cache"),
            (Json{{"ok", true}, {"removed", {"cache", "server-cache-priv"}}}));
  EXPECT_FALSE(fs::exists(dir / "client" / "data" / "cache"));
}

// The client folder lies below a folder that is not there (an account without its data folder yet, a
// drive not mounted): for a player who is not root as for anyone, there is no client to clear.
TEST_F(ClientStateCommands, ClearingTheCacheBelowAMissingFolderFindsNoClient) {
  if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
  // The temp folder is handed to the player and home is made reachable, but the stored client path
  // lies under .local/share, which does not exist.
  test::give_to_player(dir.path());
  test::open_the_way(dir / "home");
  ce::store_client_dir(dir / "home" / ".local" / "share" / "KAVESK_MP");

  // The command runs as the player; its reply is dumped to a string to carry it out of that
  // context.
  const auto answer = test::as_player([&] { return reply("redm_clear_server_cache").dump(); });

  EXPECT_EQ(answer, (Json{{"ok", false}, {"error", "Клиент KAVESK_MP не найден"}}).dump());
  // Looking for the client must not create any folder along the missing path.
  EXPECT_FALSE(fs::exists(dir / "home"));
}

}  // namespace
}  // namespace kavesk::commands
