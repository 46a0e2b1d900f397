/*
 * Checks how launcher settings are saved to and loaded from a JSON file. save_settings writes
 * LauncherSettings through the fake platform under its roaming data folder, load_settings and
 * parse_settings read them back, and update_settings changes the in-memory AppState only when its
 * write succeeds. Each fixture gets its own temporary folder, so the fake platform's roaming
 * folder starts empty. The lenient-load cases pass raw text straight to parse_settings and check
 * each field on its own. The file tests go through the disk, covering the exact layout,
 * permissions, a refused write and two processes saving at once.
 */
#include "core/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "core/files.hpp"
#include "platform/fake/fake_platform.hpp"
#include "support/as_player.hpp"
#include "support/temp_dir.hpp"

namespace kavesk {
namespace {

using ::testing::ElementsAre;
namespace fs = std::filesystem;

// These are the exact bytes expected for default settings. Keys are in byte order ("devMode" sorts
// before "developerMode" because 'M' < 'e'), the indent is two spaces, unset optional fields are
// written as null, and there is no trailing newline. Any change in spacing or key order fails the
// first test.
constexpr const char* DEFAULTS_TEXT =
    "{\n"
    "  \"clearCacheOnLaunch\": true,\n"
    "  \"clientBuild\": 0,\n"
    "  \"clientDir\": null,\n"
    "  \"devMode\": true,\n"
    "  \"developerMode\": false,\n"
    "  \"gameDirs\": [],\n"
    "  \"graphicsApi\": null\n"
    "}";

class SettingsFile : public ::testing::Test {
 protected:
  // dir_ is declared before platform_ on purpose: members are built in declaration order, and
  // platform_'s initializer reads dir_.path().
  test::TempDir dir_;
  platform::FakePlatform platform_{dir_.path()};
  // The path is rebuilt on each call from the fake platform's roaming folder, so tests can also
  // reach the folder above it through parent_path().
  fs::path file() const { return platform_.roaming_data_dir() / "KAVESK" / "config.json"; }
};

TEST_F(SettingsFile, DefaultsAreWrittenInTheExactLayout) {
  ASSERT_TRUE(save_settings(platform_, LauncherSettings{}));
  EXPECT_EQ(test::read_file(file()), DEFAULTS_TEXT);
  // No config.json.tmp sibling may remain once a save has succeeded.
  EXPECT_FALSE(fs::exists(file().parent_path() / "config.json.tmp"));
}

TEST_F(SettingsFile, NonEmptyValuesRoundTrip) {
  LauncherSettings s;
  s.gameDirs = {"/games/rdr2", "/мои игры/RDR2"};
  s.clientDir = "/opt/kavesk";
  s.graphicsApi = "vulkan";
  // This is 2^64 − 1, the largest std::uint64_t. Both the writer and the reader must keep it as an
  // integer for the round trip to compare equal.
  s.clientBuild = 18446744073709551615ull;
  s.clearCacheOnLaunch = false;
  s.devMode = false;
  s.developerMode = true;
  ASSERT_TRUE(save_settings(platform_, s));
  const std::string text = test::read_file(file());
  // Each array element sits on its own line with a four-space indent, and the closing bracket goes
  // back to two spaces before the comma.
  EXPECT_NE(text.find("  \"gameDirs\": [\n    \"/games/rdr2\",\n    \"/мои игры/RDR2\"\n  ],"),
            std::string::npos)
      << text;
  EXPECT_EQ(load_settings(platform_), s);
}

TEST_F(SettingsFile, MissingFileGivesDefaults) {
  // A missing file is not an error here: loading yields exactly the default-constructed settings.
  EXPECT_EQ(load_settings(platform_), LauncherSettings{});
}

// The label names each instantiated test (see the generator below), so labels must be unique
// identifiers. PrintTo prints only the label, which keeps the std::function out of failure output.
struct LoadCase {
  const char* label;
  std::string text;
  std::function<void(const LauncherSettings&)> check;
  friend void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.label; }
};

class LenientLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LenientLoad, EachFieldFallsBackOnItsOwn) {
  // parse_settings works on text alone, so these cases never touch the disk.
  GetParam().check(parse_settings(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LenientLoad,
    ::testing::Values(
        LoadCase{"two_byte_order_marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"graphicsApi\":\"vulkan\"}",
                 [](const LauncherSettings& s) { EXPECT_EQ(s.graphicsApi, "vulkan"); }},
        LoadCase{"api_is_case_sensitive", R"({"graphicsApi":"DX12"})",
                 [](const LauncherSettings& s) { EXPECT_FALSE(s.graphicsApi); }},
        LoadCase{"switches_need_json_literals",
                 R"({"devMode":0,"developerMode":"true","clearCacheOnLaunch":null})",
                 [](const LauncherSettings& s) {
                   // Values that are not JSON booleans (0, "true", null) leave each switch at its
                   // default: devMode true, developerMode false, clearCacheOnLaunch true.
                   EXPECT_TRUE(s.devMode);
                   EXPECT_FALSE(s.developerMode);
                   EXPECT_TRUE(s.clearCacheOnLaunch);
                 }},
        LoadCase{"switches_off", R"({"devMode":false,"developerMode":true,"clearCacheOnLaunch":false})",
                 [](const LauncherSettings& s) {
                   // Real literals are read, each the opposite of its default, so a switch that
                   // was ignored would show here.
                   EXPECT_FALSE(s.devMode);
                   EXPECT_TRUE(s.developerMode);
                   EXPECT_FALSE(s.clearCacheOnLaunch);
                 }},
        LoadCase{"negative_build", R"({"clientBuild":-5})",
                 [](const LauncherSettings& s) { EXPECT_EQ(s.clientBuild, 0u); }},
        LoadCase{"fractional_build", R"({"clientBuild":5.5})",
                 [](const LauncherSettings& s) { EXPECT_EQ(s.clientBuild, 0u); }},
        LoadCase{"largest_build", R"({"clientBuild":18446744073709551615})",
                 [](const LauncherSettings& s) { EXPECT_EQ(s.clientBuild, 18446744073709551615ull); }},
        LoadCase{"game_dirs_keep_absolute_strings", R"({"gameDirs":["/a","rel/b",7,"/c","/a"]})",
                 [](const LauncherSettings& s) { EXPECT_THAT(s.gameDirs, ElementsAre("/a", "/c", "/a")); }},
        LoadCase{"relative_client_dir_ignored", R"({"clientDir":"games/kavesk"})",
                 [](const LauncherSettings& s) { EXPECT_FALSE(s.clientDir); }},
        LoadCase{"empty_array_document", "[]",
                 [](const LauncherSettings& s) { EXPECT_EQ(s, LauncherSettings{}); }},
        LoadCase{"repeated_key_last_wins", R"({"graphicsApi":"dx12","graphicsApi":"vulkan"})",
                 [](const LauncherSettings& s) { EXPECT_EQ(s.graphicsApi, "vulkan"); }},
        LoadCase{"invalid_utf8_gives_defaults", "{\"graphicsApi\":\"dx12\",\"x\":\"\xFF\"}",
                 [](const LauncherSettings& s) { EXPECT_EQ(s, LauncherSettings{}); }},
        LoadCase{"not_json_gives_defaults", "{graphicsApi",
                 [](const LauncherSettings& s) { EXPECT_EQ(s, LauncherSettings{}); }}),
    [](const auto& info) { return std::string(info.param.label); });

// Under a umask of 0 the data folder and the folders made on the way to it are still writable by the
// player alone.
TEST_F(SettingsFile, AtUmaskZeroTheFoldersMadeAreWritableByThePlayerAlone) {
  // umask(0) makes the folder modes depend only on what save_settings asks for. The old mask is
  // restored before the ASSERT, so a failure cannot leave later tests running with umask 0.
  const mode_t before = ::umask(0);
  const bool saved = save_settings(platform_, LauncherSettings{}).has_value();
  ::umask(before);
  ASSERT_TRUE(saved);
  // Both the data folder and the roaming folder above it are checked, since a save can create
  // either one.
  for (const fs::path& folder : {file().parent_path(), file().parent_path().parent_path()}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // 022 selects the group-write and other-write bits; on failure the full mode is printed in
    // octal.
    EXPECT_EQ(info.st_mode & 022, 0u) << folder << ": " << std::oct << (info.st_mode & 07777);
  }
}

TEST_F(SettingsFile, FailedWriteKeepsMemoryAndFileAsTheyWere) {
  AppState state;
  // This first save creates the file and records dx12, giving a known state for the refused write
  // to leave alone.
  ASSERT_TRUE(update_settings(state, platform_, [](LauncherSettings& s) { s.graphicsApi = "dx12"; }));
  const std::string before = test::read_file(file());
  // A folder the player may not write in makes the temporary file's creation fail (root would pass).
  const fs::path folder = file().parent_path();
  test::open_the_way(folder);
  test::give_to_player(folder);
  ::chmod(folder.c_str(), 0555);
  // The lambda returns "saved" on success or the error text, so the string can cross
  // run_as_player.
  const std::string refused = test::run_as_player([&] {
    auto result = update_settings(state, platform_, [](LauncherSettings& s) { s.graphicsApi = "vulkan"; });
    return result ? std::string("saved") : result.error();
  });
  // errno 13 on Linux is EACCES, the permission refusal that chmod 0555 should cause.
  EXPECT_NE(refused.find("(os error 13)"), std::string::npos) << refused;
  // The in-memory settings still say dx12, so update_settings applied nothing when the write
  // failed.
  EXPECT_EQ(settings_snapshot(state).graphicsApi, "dx12");
  EXPECT_EQ(test::read_file(file()), before);
  // Only config.json remains, so the failed save left no temporary file behind.
  EXPECT_THAT(*names_at(open_folder(folder)->get()), ElementsAre("config.json"));
}

// Two launchers saving at once, each its own settings, 300 times, while a third reads the file: no
// save fails, and every read finds one whole file of either.
TEST_F(SettingsFile, TwoProcessesSavingAtOnceNeitherFailNorTearTheFile) {
  // The two records differ greatly in size (clientBuild 1 versus 200 game folders), so a mix of
  // the two files would match neither expected text.
  std::array<LauncherSettings, 2> records;
  records[0].clientBuild = 1;
  for (int i = 0; i < 200; ++i) records[1].gameDirs.push_back("/games/copy-" + std::to_string(i));
  const std::array<std::string, 2> texts = {settings_text(records[0]), settings_text(records[1])};
  // The file exists before the reader starts, so a read that finds nothing counts as torn rather
  // than as "not created yet".
  ASSERT_TRUE(save_settings(platform_, records[0]));
  // Forked while this test runs no thread but its own: each child saves and says how many failed.
  std::array<pid_t, 2> savers{};
  for (std::size_t i = 0; i < savers.size(); ++i) {
    savers[i] = ::fork();
    ASSERT_GE(savers[i], 0);
    if (savers[i] == 0) {
      int failed = 0;
      // Each child saves its own record 300 times and counts only the failed saves.
      for (int save = 0; save < 300; ++save) failed += save_settings(platform_, records[i]) ? 0 : 1;
      ::_exit(failed > 255 ? 255 : failed);
    }
  }
  int reads = 0;
  int torn = 0;
  std::array<int, 2> failed = {-1, -1};
  // Each pass makes one read, then polls both children with WNOHANG. The loop ends once both have
  // been reaped, so reads cover the whole time the saves run.
  for (int running = 2; running > 0;) {
    const auto bytes = read_whole_file(file());
    ++reads;
    // Any read that fails, or that returns anything other than one of the two complete texts,
    // counts as torn.
    if (!bytes || (*bytes != texts[0] && *bytes != texts[1])) ++torn;
    for (std::size_t i = 0; i < savers.size(); ++i) {
      int status = 0;
      // failed[i] < 0 makes sure each child is reaped only once.
      if (failed[i] < 0 && ::waitpid(savers[i], &status, WNOHANG) == savers[i]) {
        // 256 marks a child that did not exit normally. No exit code can equal it, since the code
        // is at most 255.
        failed[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 256;
        --running;
      }
    }
  }
  EXPECT_EQ(failed[0], 0);
  EXPECT_EQ(failed[1], 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  // Nothing of the saves is left beside the file.
  EXPECT_THAT(*names_at(open_folder(file().parent_path())->get()), ElementsAre("config.json"));
}

TEST(RememberGameDir, MovesTheFolderToTheFrontDroppingEveryCopy) {
  std::vector<fs::path> dirs{"/a", "/b", "/a"};
  // "/a/" counts as the same folder as "/a": every "/a" entry is removed and the new spelling goes
  // first, giving {"/a/", "/b"}.
  remember_game_dir(dirs, "/a/");
  EXPECT_THAT(dirs, ElementsAre("/a/", "/b"));
  std::vector<fs::path> others{"/a", "/b", "/a"};
  // A folder not yet listed is only put in front. Existing duplicates among the others are kept,
  // giving {"/c", "/a", "/b", "/a"}.
  remember_game_dir(others, "/c");
  EXPECT_THAT(others, ElementsAre("/c", "/a", "/b", "/a"));
}

}  // namespace
}  // namespace kavesk
