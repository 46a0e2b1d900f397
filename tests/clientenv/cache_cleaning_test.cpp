#include "clientenv/cache_cleaning.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace kavesk::clientenv {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

bool there(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

class CacheClearing : public testing::Test {
 protected:
  TempDir dir;
  fs::path exe = dir / "client" / "KAVESK_MP.exe";
  fs::path data = dir / "client" / "data";
  fs::path logs = dir / "client" / "logs";
};

struct NameCase {
  std::string name;
  bool kept;
};
class ProtectedNames : public testing::TestWithParam<NameCase> {};

TEST_P(ProtectedNames, DlssLibrariesAndGameProcessStubsAreKept) {
  EXPECT_EQ(is_protected_file_name(GetParam().name), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProtectedNames,
                         testing::Values(NameCase{"nvngx_dlss.dll", true}, NameCase{"NVNGX_DLSSG.DLL", true},
                                         NameCase{"nvngx.dll", false},
                                         NameCase{"redm_b1491_gtaprocess.exe", true},
                                         NameCase{"KAVESK_MP_GameProcess.exe", true},
                                         NameCase{"cache.bin", false},
                                         NameCase{"gtaprocess.exe.bak", false}));

TEST_F(CacheClearing, ServerCacheKeepsProtectedFilesAndListsTheFoldersFound) {
  write_file(data / "cache" / "db" / "x.bin", "x");
  write_file(data / "cache" / "dlss" / "nvngx_dlss.dll", "dll");
  write_file(data / "cache" / "dlss" / "other.txt", "x");
  write_file(data / "cache" / "top.bin", "x");
  write_file(data / "server-cache" / "a" / "b" / "c.rpf", "x");
  write_file(data / "keep-me" / "f", "x");  // not on the list
  write_file(logs / "client.log", "x");
  write_file(logs / "CLIENT.LOG", "x");
  write_file(logs / "client.log.1", "x");
  fs::create_directories(logs / "old.log");

  EXPECT_EQ(clear_server_cache(exe), (std::vector<std::string>{"cache", "server-cache"}));
  EXPECT_TRUE(there(data / "cache" / "dlss" / "nvngx_dlss.dll"));
  EXPECT_FALSE(there(data / "cache" / "dlss" / "other.txt"));
  EXPECT_FALSE(there(data / "cache" / "db"));
  EXPECT_FALSE(there(data / "cache" / "top.bin"));
  EXPECT_FALSE(there(data / "server-cache"));
  EXPECT_TRUE(there(data / "keep-me" / "f"));
  EXPECT_FALSE(there(logs / "client.log"));
  EXPECT_FALSE(there(logs / "CLIENT.LOG"));
  EXPECT_TRUE(there(logs / "client.log.1"));
  EXPECT_TRUE(there(logs / "old.log"));  // a folder is not deleted as a file
}

TEST_F(CacheClearing, LinksAreRemovedAsEntriesAndNeverFollowed) {
  write_file(dir / "outside" / "precious.txt", "mine");
  write_file(dir / "outside" / "sub" / "more.txt", "mine");
  write_file(dir / "elsewhere" / "server.dat", "mine");
  fs::create_directories(data / "cache");
  fs::create_directory_symlink(dir / "outside", data / "cache" / "junction");
  fs::create_symlink(dir / "outside" / "precious.txt", data / "cache" / "file-link");
  fs::create_directory_symlink(dir / "elsewhere", data / "server-cache-priv");

  EXPECT_EQ(clear_server_cache(exe), (std::vector<std::string>{"cache", "server-cache-priv"}));
  EXPECT_FALSE(there(data / "cache"));
  EXPECT_FALSE(there(data / "server-cache-priv"));
  EXPECT_EQ(test::read_file(dir / "outside" / "precious.txt"), "mine");
  EXPECT_EQ(test::read_file(dir / "outside" / "sub" / "more.txt"), "mine");
  EXPECT_EQ(test::read_file(dir / "elsewhere" / "server.dat"), "mine");
}

TEST_F(CacheClearing, BeforeALaunchOnlyTheGeneralCacheAndTheLogsGo) {
  write_file(data / "cache" / "x", "x");
  write_file(data / "server-cache" / "y", "y");
  write_file(logs / "a.log", "x");
  clear_cache_on_launch(exe);
  EXPECT_FALSE(there(data / "cache"));
  EXPECT_TRUE(there(data / "server-cache" / "y"));
  EXPECT_FALSE(there(logs / "a.log"));
  clear_cache_on_launch(exe);  // nothing left: nothing happens
  EXPECT_TRUE(remove_data_folders(dir / "missing", {"cache"}).empty());
}

}  // namespace
}  // namespace kavesk::clientenv
