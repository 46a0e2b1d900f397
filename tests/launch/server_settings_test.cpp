// The server address the player chose, the server's build settings and CitizenFX.ini.

#include "launch/server_settings.hpp"

#include <gtest/gtest.h>

#include "clientenv/file_replace.hpp"
#include "clientenv/ini.hpp"
#include "support/as_player.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace kavesk::test {
namespace {

using launch::ServerAddress;
using launch::ServerSettings;
using Kind = ServerAddress::Kind;
using namespace std::string_literals;

// The join service that addresses are matched against. ServerSettingsFetch::how builds its own
// copy with the local server's /join/ as the second field, and the resolve test below shows that a
// join code is looked up under that field.
const launch::JoinService JOIN{"cfx.re", "http://unused/join/", "https://cfx.re/join/placeholder"};

// One parse case. The test compares text only when kind is not invalid, so every invalid case
// carries an empty text.
struct AddressCase {
  std::string input;
  Kind kind;
  std::string text;
};

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class ServerAddressParsing : public ::testing::TestWithParam<AddressCase> {};

// Kind is checked for every case; text only for the valid ones, since an invalid parse has no
// meaningful text.
TEST_P(ServerAddressParsing, GivesTheBaseUrlOrJoinCode) {
  const auto& c = GetParam();
  const auto parsed = launch::parse_server_address(c.input, JOIN);
  EXPECT_EQ(parsed.kind, c.kind) << c.input;
  if (c.kind != Kind::invalid) {
    EXPECT_EQ(parsed.text, c.text) << c.input;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerAddressParsing,
    ::testing::Values(AddressCase{"10.0.0.5:443", Kind::url, "http://10.0.0.5:443/"},
                      AddressCase{" 10.0.0.5 ", Kind::url, "http://10.0.0.5:30120/"},
                      AddressCase{"10.0.0.5/x", Kind::url, "http://10.0.0.5:30120/"},
                      AddressCase{"10.0.0.5:+80", Kind::url, "http://10.0.0.5:80/"},
                      AddressCase{"localhost", Kind::url, "http://localhost:30120/"},
                      AddressCase{"localhostfoo", Kind::url, "http://localhostfoo:30120/"},
                      AddressCase{"[::1]:443", Kind::url, "http://[::1]:443/"},
                      AddressCase{"::1", Kind::url, "http://[::1]:30120/"},
                      AddressCase{"HTTPS://Game.Example/Path", Kind::url, "https://Game.Example/Path/"},
                      AddressCase{"http://game.example/", Kind::url, "http://game.example/"},
                      AddressCase{"kavesk_mp://connect/10.0.0.5:443", Kind::url, "http://10.0.0.5:443/"},
                      AddressCase{"fivem://10.0.0.5", Kind::url, "http://10.0.0.5:30120/"},
                      AddressCase{"https://cfx.re/join/AbC123", Kind::join_code, "AbC123"},
                      AddressCase{"CFX.RE/JOIN/AbC123/extra", Kind::join_code, "AbC123"},
                      AddressCase{"abc123", Kind::join_code, "abc123"},
                      AddressCase{"server.users.cfx.re", Kind::url, "https://server.users.cfx.re/"},
                      AddressCase{"cfx.re/join/", Kind::invalid, ""}, AddressCase{":443", Kind::invalid, ""},
                      AddressCase{"host:", Kind::invalid, ""}, AddressCase{"host:65536", Kind::invalid, ""},
                      AddressCase{"host:-1", Kind::invalid, ""}, AddressCase{"[::1", Kind::invalid, ""},
                      AddressCase{"[::1]x", Kind::invalid, ""}, AddressCase{"   ", Kind::invalid, ""},
                      // Whatever the player typed: nested schemes by the ten thousand.
                      AddressCase{repeat("a://", 100000) + "10.0.0.5", Kind::url, "http://10.0.0.5:30120/"},
                      AddressCase{repeat(" kavesk_mp://connect/ ", 50000) + "abc ", Kind::join_code, "abc"},
                      AddressCase{repeat("https://cfx.re/join/", 50000) + "AbC", Kind::join_code, "AbC"},
                      AddressCase{repeat("x://", 50000), Kind::invalid, ""}));

// Name only labels the failure output. Expected is ServerSettings{server_url, saved build, default
// build, pure level, pool JSON}, the order the ini test shows being written as SavedBuildNumber,
// DefaultBuild, PureLevel and PoolSizesIncrease.
struct VarsCase {
  std::string name;
  nlohmann::json vars;
  ServerSettings expected;
};

class ServerVars : public ::testing::TestWithParam<VarsCase> {};

// "u/" is the base URL handed in, and it comes back unchanged as server_url in every case.
TEST_P(ServerVars, GiveTheBuildSettings) {
  EXPECT_EQ(launch::server_settings_from_vars(GetParam().vars, "u/"), GetParam().expected) << GetParam().name;
}

// Traced: sv_enforceGameBuild " 1436 " is trimmed and sets both builds to 1436; with
// sv_replaceExeToSwitchBuilds "false" only the saved build changes and the default stays 1491. A
// JSON number instead of text is ignored. Enforce "1" gives saved 1 while the default stays 1491.
// A pure level of 3 falls back to 0, while "+2" is taken. Pools are re-serialised compact with
// sorted keys; a negative, fractional or over-32-bit entry drops the whole pool setting.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerVars,
    ::testing::Values(
        VarsCase{"enforced", {{"sv_enforceGameBuild", " 1436 "}}, {"u/", 1436, 1436, 0, std::nullopt}},
        VarsCase{"enforced without exe switching",
                 {{"sv_enforceGameBuild", "1436"}, {"sv_replaceExeToSwitchBuilds", "false"}},
                 {"u/", 1436, 1491, 0, std::nullopt}},
        VarsCase{
            "number instead of text", {{"sv_enforceGameBuild", 1436}}, {"u/", 1491, 1491, 0, std::nullopt}},
        VarsCase{"default build",
                 {{"sv_defaultGameBuild", "1491"}, {"sv_enforceGameBuild", "1"}},
                 {"u/", 1, 1491, 0, std::nullopt}},
        VarsCase{"pure level too high", {{"sv_pureLevel", "3"}}, {"u/", 1491, 1491, 0, std::nullopt}},
        VarsCase{"pure level with plus", {{"sv_pureLevel", "+2"}}, {"u/", 1491, 1491, 2, std::nullopt}},
        VarsCase{"pools sorted",
                 {{"sv_poolSizesIncrease", R"({"b": 2, "a": 1})"}},
                 {"u/", 1491, 1491, 0, R"({"a":1,"b":2})"}},
        VarsCase{
            "negative pool", {{"sv_poolSizesIncrease", R"({"a": -1})"}}, {"u/", 1491, 1491, 0, std::nullopt}},
        VarsCase{"fractional pool",
                 {{"sv_poolSizesIncrease", R"({"a": 1.5})"}},
                 {"u/", 1491, 1491, 0, std::nullopt}},
        VarsCase{"pool over 32 bits",
                 {{"sv_poolSizesIncrease", R"({"a": 4294967296})"}},
                 {"u/", 1491, 1491, 0, std::nullopt}}));

// Digits with at most one leading plus, nothing else, up to 4294967295; spaces, minus signs, a
// lone plus and 4294967296 all give nullopt.
TEST(ParseU32Text, AcceptsDigitsWithOnePlusOnly) {
  EXPECT_EQ(launch::parse_u32_text("+42"), 42u);
  EXPECT_EQ(launch::parse_u32_text("4294967295"), 4294967295u);
  for (const char* bad : {"", "+", "-", "-1", " 1", "1 ", "4294967296", "++1", "1a"}) {
    EXPECT_EQ(launch::parse_u32_text(bad), std::nullopt) << bad;
  }
}

// Three passes over one file: a first write from nothing, a repeat with equal values that must not
// touch the file, then a change that drops one key and keeps the rest.
TEST(ServerIniSettings, WritesTheKeysByteExactAndLeavesEqualOnesAlone) {
  TempDir dir;
  const auto ini = dir / "CitizenFX.ini";
  ServerSettings settings{"u/", 1436, 1491, 2, R"({"a":1})"};
  ASSERT_TRUE(launch::apply_server_ini_settings(ini, settings));
  // After NEW_INI_HEAD, each key line is two-byte little-endian characters ending in CR LF, in the
  // order saved build, default build, pure level, pools.
  const std::string expected =
      std::string(clientenv::NEW_INI_HEAD) +
      ("S\0a\0v\0e\0d\0B\0u\0i\0l\0d\0N\0u\0m\0b\0e\0r\0=\0001\0004\0003\0006\0\r\0\n\0"
       "D\0e\0f\0a\0u\0l\0t\0B\0u\0i\0l\0d\0=\0001\0004\0009\0001\0\r\0\n\0"
       "P\0u\0r\0e\0L\0e\0v\0e\0l\0=\0002\0\r\0\n\0"
       "P\0o\0o\0l\0S\0i\0z\0e\0s\0I\0n\0c\0r\0e\0a\0s\0e\0=\0{\0\"\0a\0\"\0:\0001\0}\0\r\0\n\0"s);
  EXPECT_EQ(read_file(ini), expected);

  // An unchanged modification time is how the test sees that equal values left the file unwritten.
  const auto before = std::filesystem::last_write_time(ini);
  ASSERT_TRUE(launch::apply_server_ini_settings(ini, settings));
  EXPECT_EQ(std::filesystem::last_write_time(ini), before);

  // With no pool JSON the PoolSizesIncrease key must disappear, while SavedBuildNumber still reads
  // 1436.
  settings.pool_sizes_increase.reset();
  ASSERT_TRUE(launch::apply_server_ini_settings(ini, settings));
  EXPECT_EQ(clientenv::read_ini_value(ini, "PoolSizesIncrease"), std::nullopt);
  EXPECT_EQ(clientenv::read_ini_value(ini, "SavedBuildNumber"), "1436");
}

// While the player's client folder was open to them, another user left something at CitizenFX.ini: a
// link to the player's private notes, or a pipe. The player has closed the folder since. For a player
// who is not root, the launch's reading and writing of the file rewrites nothing through the link and
// refuses the pipe at once, never waiting on it: the refusal is told, and the launch goes on without.
struct LeftAtTheIni {
  const char* name;
  const char* script;  // run as the other user in the client folder; NOTES: the player's notes
};

class ServerIniSettingsBesideWhatAnotherUserLeft : public ::testing::TestWithParam<LeftAtTheIni> {};

// Setup order matters: the tree is given to the player, the notes are made private (0600), and the
// client folder is opened (0777) so the other user can create CitizenFX.ini. The folder is then
// closed (0755) before the player acts.
TEST_P(ServerIniSettingsBesideWhatAnotherUserLeft, RewriteNothingAndNeverWait) {
  if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
  TempDir dir;
  const auto client = dir / "KAVESK_MP";
  const auto notes = dir / "notes.txt";
  std::filesystem::create_directories(client);
  write_file(notes, "the player's notes");
  test::give_to_player(dir.path());
  ASSERT_EQ(::chmod(notes.c_str(), 0600), 0);
  test::open_the_way(client);
  ASSERT_EQ(::chmod(client.c_str(), 0777), 0);
  std::string script = GetParam().script;
  // Puts the notes path in place of NOTES. In the pipe case it lands after a shell comment sign,
  // so mkfifo never sees it.
  script.replace(script.find("NOTES"), 5, notes.string());
  ASSERT_TRUE(test::as_other_user(client, script));
  ASSERT_EQ(::chmod(client.c_str(), 0755), 0);

  // Runs the read and the write as the player with 20 seconds of patience. An open that blocked on
  // the pipe would leave no answer, and the assertion below would fail.
  const auto told = test::as_player(
      [&] {
        const bool read = clientenv::read_ini_value(client / "CitizenFX.ini", "IVPath").has_value();
        const auto written = launch::apply_server_ini_settings(client / "CitizenFX.ini",
                                                               ServerSettings{"u/", 1436, 1491, 0, {}});
        return std::string(read ? "read" : "none") + " | " + (written ? "written" : written.error());
      },
      {}, test::patience(std::chrono::seconds(20)));

  ASSERT_TRUE(told) << "no answer";
  // The read finds no value, and the write comes back with exactly SETTINGS_FILE_REFUSED instead
  // of succeeding.
  EXPECT_EQ(*told, "none | " + std::string(clientenv::SETTINGS_FILE_REFUSED));
  EXPECT_EQ(read_file(notes), "the player's notes");
}

INSTANTIATE_TEST_SUITE_P(, ServerIniSettingsBesideWhatAnotherUserLeft,
                         ::testing::Values(LeftAtTheIni{"link_to_the_players_notes",
                                                        "ln -s NOTES CitizenFX.ini"},
                                           LeftAtTheIni{"pipe", "mkfifo CitizenFX.ini # NOTES"}),
                         [](const auto& info) { return std::string(info.param.name); });

// how() points the join service at this local server's /join/. It replaces the pause between tries
// with a counter that returns true at once, so retry tests run without waiting and can count their
// pauses.
class ServerSettingsFetch : public ::testing::Test {
 protected:
  launch::ServerSettingsFetch how() {
    launch::ServerSettingsFetch h;
    h.join = {"cfx.re", server.url("/join/"), "https://cfx.re/join/placeholder"};
    h.sleep = [this](std::chrono::milliseconds, std::stop_token) {
      ++sleeps;
      return true;
    };
    return h;
  }
  LocalHttpServer server;
  int sleeps = 0;
};

// A bare host and port gets http and a trailing slash, so the base equals server.url("/"). The
// enforced 1436 sets both builds, pure level 1 is kept, and one good answer means no pause.
TEST_F(ServerSettingsFetch, ReadsInfoJsonOfAHostAndPort) {
  server.server().Get("/info.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"vars":{"sv_enforceGameBuild":"1436","sv_pureLevel":"1"}})", "application/json");
  });
  server.start();
  auto settings = launch::fetch_server_settings("127.0.0.1:" + std::to_string(server.port()), {}, how());
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(*settings, (ServerSettings{server.url("/"), 1436, 1436, 1, std::nullopt}));
  EXPECT_EQ(sleeps, 0);
}

// The code "Ab c" is requested under /join/, and the answer's x-citizenfx-url header, without a
// trailing slash, becomes the base once a slash is added; info.json is then read under /game/.
TEST_F(ServerSettingsFetch, ResolvesAJoinCodeThroughTheServiceHeader) {
  server.server().Get("/join/Ab c", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("x-citizenfx-url", server.url("/game"));
  });
  server.server().Get("/game/info.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"vars":{}})", "application/json");
  });
  server.start();
  auto settings = launch::fetch_server_settings("cfx.re/join/Ab c", {}, how());
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->server_url, server.url("/game/"));
}

class UnreadableInfoJson : public ServerSettingsFetch, public ::testing::WithParamInterface<std::string> {};

// Each unreadable body counts as a failed try: three requests with two pauses between them, then
// failure.
TEST_P(UnreadableInfoJson, IsTriedThreeTimesThenFails) {
  server.server().Get("/info.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(GetParam(), "application/json");
  });
  server.start();
  EXPECT_FALSE(launch::fetch_server_settings(server.url("/"), {}, how()));
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_EQ(sleeps, 2);
}

// Bodies without vars, with an out-of-range number inside vars, or with one elsewhere in the
// document.
INSTANTIATE_TEST_SUITE_P(Bodies, UnreadableInfoJson,
                         ::testing::Values(R"({"novars":1})", R"({"vars":{"sv_enforceGameBuild":1e999}})",
                                           R"({"vars":{},"x":-9e444})"));

}  // namespace
}  // namespace kavesk::test
