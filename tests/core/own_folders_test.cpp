// The launcher's own folders beside the client folder, and the rule that removes leftovers: only a
// folder this launcher made goes, whatever else bears a leftover's name.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "core/files.hpp"
#include "support/private_mount.hpp"
#include "support/temp_dir.hpp"

namespace kavesk {
namespace {

namespace fs = std::filesystem;
using kavesk::test::read_file;
using kavesk::test::TempDir;
using kavesk::test::write_file;

constexpr std::string_view PREFIX = "KAVESK_MP.moving";
constexpr uid_t OTHER_USER = 65534;

UniqueFd opened(const fs::path& path) {
  auto folder = open_folder(path);
  EXPECT_TRUE(folder) << path;
  return folder ? std::move(*folder) : UniqueFd();
}

// Makes an own folder with a file inside and gives its path.
fs::path own_leftover(const fs::path& parent, std::string_view prefix) {
  auto own = make_own_folder_at(opened(parent).get(), prefix);
  EXPECT_TRUE(own);
  if (!own) return {};
  write_file(parent / own->name / "part" / "file.bin", "half a copy");
  return parent / own->name;
}

struct LeftoverCase {
  const char* name;
  bool removed;
  // Puts the entry in `parent` and gives its path.
  std::function<fs::path(const fs::path& parent)> plant;
  bool needs_root = false;
};

class OwnLeftovers : public ::testing::TestWithParam<LeftoverCase> {};

TEST_P(OwnLeftovers, GoOnlyWhenTheLauncherMadeThem) {
  const auto& c = GetParam();
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root";
  TempDir dir;
  write_file(dir / "elsewhere" / "kept.txt", "someone's file");
  const fs::path planted = c.plant(dir.path());

  remove_own_folders_at(opened(dir.path()).get(), PREFIX);

  EXPECT_EQ(fs::exists(fs::symlink_status(planted)), !c.removed) << planted;
  EXPECT_EQ(read_file(dir / "elsewhere" / "kept.txt"), "someone's file");
}

INSTANTIATE_TEST_SUITE_P(
    , OwnLeftovers,
    ::testing::Values(
        LeftoverCase{"own_folder", true,
                     [](const fs::path& p) { return own_leftover(p, "KAVESK_MP.moving-"); }},
        // A folder of the player's that someone renamed to a leftover's name.
        LeftoverCase{"players_folder", false,
                     [](const fs::path& p) {
                       write_file(p / "KAVESK_MP.moving-saves" / "save.dat", "the player's save");
                       return p / "KAVESK_MP.moving-saves";
                     }},
        // Anyone could have written the mark into a folder that anyone can write to.
        LeftoverCase{"open_to_others", false,
                     [](const fs::path& p) {
                       const fs::path own = own_leftover(p, "KAVESK_MP.moving-");
                       fs::permissions(own, fs::perms::others_write, fs::perm_options::add);
                       return own;
                     }},
        LeftoverCase{"link_to_an_own_folder", false,
                     [](const fs::path& p) {
                       const fs::path own = own_leftover(p / "elsewhere", "KAVESK_MP.moving-");
                       fs::create_directory_symlink(own, p / "KAVESK_MP.moving-link");
                       return p / "KAVESK_MP.moving-link";
                     }},
        LeftoverCase{"another_prefix", false,
                     [](const fs::path& p) { return own_leftover(p, "KAVESK_MP.kept-"); }},
        // What a kill between a folder's making and its mark leaves: nothing to lose.
        LeftoverCase{"empty_and_unmarked", true,
                     [](const fs::path& p) {
                       fs::create_directory(p / "KAVESK_MP.moving-cut");
                       fs::permissions(p / "KAVESK_MP.moving-cut", fs::perms::owner_all);
                       return p / "KAVESK_MP.moving-cut";
                     }},
        LeftoverCase{"empty_and_another_users", false,
                     [](const fs::path& p) {
                       fs::create_directory(p / "KAVESK_MP.moving-theirs");
                       EXPECT_EQ(::chown((p / "KAVESK_MP.moving-theirs").c_str(), OTHER_USER, OTHER_USER), 0);
                       return p / "KAVESK_MP.moving-theirs";
                     },
                     true},
        LeftoverCase{"another_users", false,
                     [](const fs::path& p) {
                       const fs::path own = own_leftover(p, "KAVESK_MP.moving-");
                       for (const auto& entry : fs::recursive_directory_iterator(own))
                         EXPECT_EQ(::lchown(entry.path().c_str(), OTHER_USER, OTHER_USER), 0);
                       EXPECT_EQ(::chown(own.c_str(), OTHER_USER, OTHER_USER), 0);
                       return own;
                     },
                     true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OwnFolder, IsPrivateMarkedAndKnowsWhetherItsNameStillHoldsIt) {
  TempDir dir;
  const UniqueFd parent = opened(dir.path());
  auto own = make_own_folder_at(parent.get(), "KAVESK_MP.staging-9-");
  ASSERT_TRUE(own);
  const fs::path path = dir / own->name;
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_regular_file(path / std::string(OWN_FOLDER_MARK)));
  EXPECT_TRUE(own->in_place());

  write_file(path / "a" / "b.txt", "staged");
  ASSERT_FALSE(empty_own_folder(own->folder.get()));
  EXPECT_EQ(fs::directory_iterator(path)->path().filename(), OWN_FOLDER_MARK);

  // Renamed away and something else put at its name: it is no longer in place, and removing it
  // empties it where it went and leaves what took its name alone.
  write_file(path / "a" / "b.txt", "staged again");
  fs::rename(path, dir / "moved");
  write_file(path / "other.txt", "someone's");
  EXPECT_FALSE(own->in_place());
  EXPECT_FALSE(remove_own_folder(*own));
  EXPECT_EQ(read_file(path / "other.txt"), "someone's");
  EXPECT_TRUE(fs::is_empty(dir / "moved"));

  fs::remove_all(path);
  fs::rename(dir / "moved", path);
  EXPECT_TRUE(own->in_place());
  EXPECT_FALSE(remove_own_folder(*own));
  EXPECT_FALSE(fs::exists(path));
}

// Handed over, the folder takes its new name while still marked, then loses the mark and gets the
// player's access; the own folder holds it no longer, so removing the own folder leaves it be.
TEST(OwnFolder, BecomesThePlayersFolderAtItsNewName) {
  TempDir dir;
  const UniqueFd parent = opened(dir.path());
  auto own = make_own_folder_at(parent.get(), "KAVESK_MP.staging-9-");
  ASSERT_TRUE(own);
  write_file(dir / own->name / "KAVESK_MP.exe", "the client");

  auto folder = become_players_folder(*own, parent.get(), "KAVESK_MP", 0755);
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_FALSE(fs::exists(dir / own->name));
  EXPECT_FALSE(fs::exists(dir / "KAVESK_MP" / std::string(OWN_FOLDER_MARK)));
  EXPECT_EQ(fs::status(dir / "KAVESK_MP").permissions(), fs::perms::owner_all | fs::perms::group_read |
                                                             fs::perms::group_exec | fs::perms::others_read |
                                                             fs::perms::others_exec);
  EXPECT_FALSE(remove_own_folder(*own));
  EXPECT_EQ(read_file(dir / "KAVESK_MP" / "KAVESK_MP.exe"), "the client");

  // Nothing is replaced at the new name, and what took the own folder's name is never moved there.
  auto second = make_own_folder_at(parent.get(), "KAVESK_MP.staging-9-");
  ASSERT_TRUE(second);
  const auto taken = become_players_folder(*second, parent.get(), "KAVESK_MP", 0755);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), std::errc::file_exists);
  fs::rename(dir / second->name, dir / "moved");
  fs::create_directory(dir / second->name);
  const auto swapped = become_players_folder(*second, parent.get(), "elsewhere", 0755);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error(), std::errc::file_exists);
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  EXPECT_TRUE(fs::is_directory(dir / second->name));
}

// A folder left marked at the client's name by a hand-over cut short finishes becoming the player's;
// a folder without the mark, or one open to others, is left as it is.
TEST(OwnFolder, OneLeftMarkedAtItsNewNameFinishesBecomingThePlayers) {
  TempDir dir;
  const UniqueFd parent = opened(dir.path());
  auto own = make_own_folder_at(parent.get(), "KAVESK_MP.staging-9-");
  ASSERT_TRUE(own);
  fs::rename(dir / own->name, dir / "KAVESK_MP");
  finish_own_folder(own->folder.get(), 0755);
  EXPECT_FALSE(fs::exists(dir / "KAVESK_MP" / std::string(OWN_FOLDER_MARK)));
  EXPECT_EQ(fs::status(dir / "KAVESK_MP").permissions() & fs::perms::others_read, fs::perms::others_read);

  fs::create_directory(dir / "open");
  fs::permissions(dir / "open", fs::perms::all);
  write_file(dir / "open" / std::string(OWN_FOLDER_MARK), "");
  finish_own_folder(opened(dir / "open").get(), 0755);
  EXPECT_TRUE(fs::exists(dir / "open" / std::string(OWN_FOLDER_MARK)));
}

// On a drive without Unix modes (every folder shows the mount's 0755, no rename promises not to
// replace) an own folder is still made, marked and handed over, and a hand-over never replaces what
// stands at the new name.
class OwnFolderOnFatDrive : public ::testing::TestWithParam<test::FatFamily> {};

TEST_P(OwnFolderOnFatDrive, IsMadeAndHandedOverWithoutReplacingAnything) {
  TempDir dir;
  const test::FuseDrive drive(GetParam(), dir / "drive", ::geteuid(), ::getegid());
  if (drive.unavailable()) GTEST_SKIP() << *drive.unavailable();
  const UniqueFd parent = opened(drive.path());

  auto own = make_own_folder_at(parent.get(), "KAVESK_MP.staging-9-");
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_TRUE(fs::is_regular_file(drive.path() / own->name / std::string(OWN_FOLDER_MARK)));
  write_file(drive.path() / own->name / "KAVESK_MP.exe", "the client");
  write_file(drive.path() / "KAVESK_MP" / "saves.dat", "the player's");

  const auto taken = become_players_folder(*own, parent.get(), "KAVESK_MP", 0755);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), std::errc::file_exists);
  EXPECT_EQ(read_file(drive.path() / "KAVESK_MP" / "saves.dat"), "the player's");

  if (drive.loses_renamed_folders()) GTEST_SKIP() << *drive.loses_renamed_folders();
  auto folder = become_players_folder(*own, parent.get(), "KAVESK_MP.new", 0755);
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(read_file(drive.path() / "KAVESK_MP.new" / "KAVESK_MP.exe"), "the client");
  EXPECT_FALSE(fs::exists(drive.path() / "KAVESK_MP.new" / std::string(OWN_FOLDER_MARK)));
  EXPECT_FALSE(fs::exists(drive.path() / own->name));
}

INSTANTIATE_TEST_SUITE_P(, OwnFolderOnFatDrive,
                         ::testing::Values(test::FatFamily::exfat, test::FatFamily::fat),
                         [](const auto& info) {
                           return std::string(info.param == test::FatFamily::exfat ? "exfat" : "fat");
                         });

}  // namespace
}  // namespace kavesk
