/*
 * Runs take_data_folder as the player against whatever each case puts at the data folder's place
 * under the player's config folder. On success it checks the folder left behind: a directory owned
 * by the player with no group or other permission bits. On refusal it checks the exact message,
 * which names the folder's path and the case's cause, and checks that nothing was made where a
 * link points. Each case sets things up through its make callback, and ownership is handed out
 * with give_to_player and give_to_other_user. The whole suite is skipped when a second user is
 * unavailable.
 */
#include "app/data_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/fake/fake_platform.hpp"
#include "support/as_player.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

namespace kavesk {
namespace {

namespace fs = std::filesystem;

// What stands at the data folder's name in the player's config folder before the start, and what the
// start says of it: nothing when it takes the folder, else the cause it names after the folder's path.
struct DataFolderCase {
  // Gives the generated test its name and is what PrintTo shows for a failing case.
  const char* name;
  std::function<void(const fs::path& config, const fs::path& elsewhere)> make;
  // An empty cause means the start is expected to take the folder; any other text is the cause
  // expected after the folder's path.
  const char* cause;
  friend void PrintTo(const DataFolderCase& c, std::ostream* os) { *os << c.name; }
};

class DataFolder : public ::testing::TestWithParam<DataFolderCase> {};

TEST_P(DataFolder, IsTakenWhenItIsThePlayersAloneElseTheStartNamesWhy) {
  if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
  test::TempDir dir;
  platform::FakePlatform platform(dir.path());
  const fs::path config = dir / "config";
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(config);
  fs::create_directories(elsewhere);
  // Hands the whole temporary tree to the player first, so the only foreign ownership is what a
  // case's make callback sets afterwards.
  test::give_to_player(dir.path());
  platform.roaming = config;
  GetParam().make(config, elsewhere);
  // Recorded before the start runs, so the later check proves a refused start created nothing
  // through a link. In the link-leading-nowhere case this is false and must stay false.
  const bool target_there = fs::exists(elsewhere / "kavesk");

  // Success is reduced to an empty string and failure to the error text, so a single string
  // comparison covers both outcomes.
  const std::string said = test::run_as_player([&]() -> std::string {
    const auto taken = take_data_folder(platform);
    return taken ? "" : taken.error();
  });
  if (std::string(GetParam().cause).empty()) {
    EXPECT_EQ(said, "");
    struct stat info {};
    ASSERT_EQ(::stat((config / "KAVESK").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, test::PLAYER_UID);
    // Masks the group and other bits: 0700 passes this check, and 0755 would fail it.
    EXPECT_EQ(info.st_mode & 077, 0u);
    return;
  }
  EXPECT_EQ(said, "Лаунчер KAVESK не запускается: его папка данных " + (config / "KAVESK").string() + " " +
                      GetParam().cause + ".");
  EXPECT_EQ(fs::exists(elsewhere / "kavesk"), target_there);
}

INSTANTIATE_TEST_SUITE_P(
    , DataFolder,
    ::testing::Values(
        DataFolderCase{"missing_and_made", [](const fs::path&, const fs::path&) {}, ""},
        // A dotfile manager's link to a folder of the player's alone.
        DataFolderCase{"the_players_link_to_their_own_folder",
                       [](const fs::path& config, const fs::path& elsewhere) {
                         fs::create_directory(elsewhere / "kavesk");
                         ::chmod((elsewhere / "kavesk").c_str(), 0700);
                         fs::create_directory_symlink(elsewhere / "kavesk", config / "KAVESK");
                         // The link was created by the test's own user; this re-gives the config
                         // tree to the player so the link and its folder both count as the
                         // player's.
                         test::give_to_player(config.parent_path());
                       },
                       ""},
        // Its target is never made through it.
        DataFolderCase{"the_players_link_leading_nowhere",
                       [](const fs::path& config, const fs::path& elsewhere) {
                         fs::create_directory_symlink(elsewhere / "kavesk", config / "KAVESK");
                         test::give_to_player(config.parent_path());
                       },
                       "ведёт по ссылке в никуда"},
        DataFolderCase{"another_users_link_to_the_players_folder",
                       [](const fs::path& config, const fs::path& elsewhere) {
                         fs::create_directory(elsewhere / "kavesk");
                         ::chmod((elsewhere / "kavesk").c_str(), 0700);
                         test::give_to_player(elsewhere);
                         fs::create_directory_symlink(elsewhere / "kavesk", config / "KAVESK");
                         // Here only the link itself belongs to the other user. Its target is the
                         // player's and 0700, yet the start refuses on the link's ownership alone.
                         test::give_to_other_user(config / "KAVESK");
                       },
                       "лежит на пути, который может изменить другой пользователь: папка или ссылка на этом "
                       "пути чужая или открыта другим для записи"},
        DataFolderCase{"another_users_folder",
                       [](const fs::path& config, const fs::path&) {
                         fs::create_directory(config / "KAVESK");
                         ::chmod((config / "KAVESK").c_str(), 0700);
                         test::give_to_other_user(config / "KAVESK");
                       },
                       "принадлежит другому пользователю"},
        DataFolderCase{"the_players_open_to_all",
                       [](const fs::path& config, const fs::path&) {
                         // The folder belongs to the player but is opened to everyone with 0777,
                         // so ownership alone does not pass.
                         fs::create_directory(config / "KAVESK");
                         ::chmod((config / "KAVESK").c_str(), 0777);
                         test::give_to_player(config / "KAVESK");
                       },
                       "открыта другим пользователям для записи"},
        DataFolderCase{"a_file",
                       [](const fs::path& config, const fs::path&) {
                         // A plain empty file stands at the folder's name, so the refusal rests on
                         // its type, not on ownership or mode.
                         test::write_file(config / "KAVESK", "");
                         test::give_to_player(config / "KAVESK");
                       },
                       "не папка"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavesk
