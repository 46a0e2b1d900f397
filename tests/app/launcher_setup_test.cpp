/*
 * Pins the exact lists of stale log files, profile folders and profile files, in their order. It
 * then checks that clean_launcher_data_dir deletes just those names inside the given folder,
 * matching case exactly. A link is deleted without following it, a folder that carries a log
 * file's name survives with its contents, and a missing folder is left alone without an exception.
 */
#include "app/launcher_setup.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace kavesk {
namespace {

namespace fs = std::filesystem;

TEST(CleanUpLists, AreTheExactNamesInTheirOrder) {
  const std::vector<std::string_view> logs(std::begin(STALE_LOG_FILES), std::end(STALE_LOG_FILES));
  const std::vector<std::string_view> folders(std::begin(STALE_PROFILE_FOLDERS),
                                              std::end(STALE_PROFILE_FOLDERS));
  const std::vector<std::string_view> files(std::begin(STALE_PROFILE_FILES), std::end(STALE_PROFILE_FILES));
  EXPECT_EQ(logs, (std::vector<std::string_view>{"main.log", "ps-debug.log"}));
  EXPECT_EQ(folders, (std::vector<std::string_view>{"Cache", "Code Cache", "DawnCache", "GPUCache",
                                                    "Local Storage", "Network", "Session Storage",
                                                    "blob_storage", "Shared Dictionary", "logs"}));
  EXPECT_EQ(files, (std::vector<std::string_view>{"Local State", "Preferences"}));
}

class CleanUp : public ::testing::Test {
 protected:
  void file(const std::string& name) { test::write_file(dir / name, "x"); }
  void folder(const std::string& name) {
    fs::create_directories(dir / name / "inner");
    test::write_file(dir / name / "inner" / "f", "x");
  }
  // Uses symlink_status, so a link counts as itself even when its target is gone. The error_code
  // overload turns a missing path into false instead of an exception.
  bool exists(const std::string& name) const {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(dir / name, ignored));
  }

  test::TempDir dir;
};

TEST_F(CleanUp, RemovesTheLeftoversAndKeepsEverythingElse) {
  file("main.log");
  file("ps-debug.log");
  file("other.log");
  file("MAIN.LOG");
  file("config.json");
  file("Local State");
  file("Preferences");
  // Every listed folder gets a nested file, so removal must cover non-empty trees too.
  for (const auto name : STALE_PROFILE_FOLDERS) folder(std::string(name));
  folder("cache");  // this file system tells case apart: only "Cache" is on the list
  folder("Extensions");

  clean_launcher_data_dir(dir.path());

  for (const char* gone : {"main.log", "ps-debug.log", "Local State", "Preferences"})
    EXPECT_FALSE(exists(gone)) << gone;
  for (const auto name : STALE_PROFILE_FOLDERS) EXPECT_FALSE(exists(std::string(name))) << name;
  for (const char* kept : {"other.log", "MAIN.LOG", "config.json", "cache", "Extensions"})
    EXPECT_TRUE(exists(kept)) << kept;
}

TEST_F(CleanUp, NeverReachesOutsideTheFolderOrIntoAFolderNamedLikeALog) {
  test::TempDir outside;
  test::write_file(outside / "precious", "x");
  // Here Cache is a link to a folder outside the data folder; only the link may go, never the
  // outside file.
  fs::create_directory_symlink(outside.path(), dir / "Cache");
  // A directory named like a listed log file: deletion of log names applies to files only, so this
  // folder and its contents must survive.
  fs::create_directories(dir / "main.log");
  test::write_file(dir / "main.log" / "kept", "x");

  clean_launcher_data_dir(dir.path());

  EXPECT_FALSE(exists("Cache"));  // the link goes, what it points at stays
  EXPECT_TRUE(fs::exists(outside / "precious"));
  EXPECT_TRUE(fs::exists(dir / "main.log" / "kept"));
}

TEST_F(CleanUp, AMissingFolderIsNothingToDo) {
  // An absent folder must neither throw nor be created by the clean-up.
  EXPECT_NO_THROW(clean_launcher_data_dir(dir / "absent"));
  EXPECT_FALSE(exists("absent"));
}

}  // namespace
}  // namespace kavesk
