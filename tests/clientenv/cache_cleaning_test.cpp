/*
 * Tests the client-folder cache cleaning: which file names are kept, what clear_server_cache_at
 * and clear_cache_on_launch_at remove under a ClientDir's opened folder, and that links are
 * removed as entries without being followed. The fixture opens dir/client through ClientDir::open
 * on every clear and passes that folder's number to the function under test. The last tests give
 * part of the client folder to another user. A child process running as that user swaps it for a
 * link to the player's private folder the first time the cleaner opens it or deletes in it. None
 * of the player's files may go.
 */
#include "clientenv/cache_cleaning.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "clientenv/client_dir.hpp"
#include "platform/fake/fake_platform.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

namespace kavesk::clientenv {
namespace {

namespace fs = std::filesystem;
using test::give_to_other_user;
using test::TempDir;
using test::write_file;

// symlink_status looks at the entry itself, so a link counts as present even when its target is
// gone.
bool there(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

class CacheClearing : public testing::Test {
 protected:
  // As the launcher clears: in the client folder opened and judged.
  std::vector<std::string> clear_server_cache() { return clear_server_cache_at(client_folder()); }
  void clear_cache_on_launch() { clear_cache_on_launch_at(client_folder()); }

  TempDir dir;
  platform::FakePlatform platform{dir.path()};
  fs::path data = dir / "client" / "data";
  fs::path logs = dir / "client" / "logs";

 private:
  // Reopens the client folder on each call, and keeps the opened ClientDir in client_ beyond this
  // call rather than in a local that ends here.
  int client_folder() {
    auto opened = ClientDir::open(dir / "client");
    // If opening fails, a failure is recorded and client_ keeps whatever it held before.
    EXPECT_TRUE(opened && opened->exists());
    if (opened) client_ = std::move(*opened);
    return client_.folder();
  }

  ClientDir client_;
};

struct NameCase {
  std::string name;
  bool kept;
};
class ProtectedNames : public testing::TestWithParam<NameCase> {};

TEST_P(ProtectedNames, DlssLibrariesAndGameProcessStubsAreKept) {
  EXPECT_EQ(is_protected_file_name(GetParam().name), GetParam().kept);
}

// DLSS library names are kept in either case, while plain nvngx.dll is not; names ending in
// gtaprocess.exe are kept, but not the same name with a .bak suffix.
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

  // The returned names are the listed folders found in data, in order; keep-me is not listed and
  // stays untouched.
  EXPECT_EQ(clear_server_cache(), (std::vector<std::string>{"cache", "server-cache"}));
  EXPECT_TRUE(there(data / "cache" / "dlss" / "nvngx_dlss.dll"));
  EXPECT_FALSE(there(data / "cache" / "dlss" / "other.txt"));
  EXPECT_FALSE(there(data / "cache" / "db"));
  EXPECT_FALSE(there(data / "cache" / "top.bin"));
  EXPECT_FALSE(there(data / "server-cache"));
  EXPECT_TRUE(there(data / "keep-me" / "f"));
  EXPECT_FALSE(there(logs / "client.log"));
  EXPECT_FALSE(there(logs / "CLIENT.LOG"));
  EXPECT_TRUE(there(logs / "client.log.1"));
  // client.log goes in any letter case, while the rotated client.log.1 stays.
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

  // The link named server-cache-priv is reported among the folders found, and the link itself is
  // removed.
  EXPECT_EQ(clear_server_cache(), (std::vector<std::string>{"cache", "server-cache-priv"}));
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
  clear_cache_on_launch();
  EXPECT_FALSE(there(data / "cache"));
  EXPECT_TRUE(there(data / "server-cache" / "y"));
  EXPECT_FALSE(there(logs / "a.log"));
  // A second clear on an already empty cache runs through, and with no data folder at all the
  // server clear finds nothing.
  clear_cache_on_launch();  // nothing left: nothing happens
  fs::remove_all(data);
  EXPECT_TRUE(clear_server_cache().empty());
}

// --- a folder inside the client folder that another user made (while the player's folder was open to
// them) and swaps while it is being cleared

// The other user, in a child process, watches its folder; as soon as the folder is opened or anything
// in it removed, it moves the folder aside and puts a link to `target` at its name.
class SwapOnFirstTouch {
 public:
  SwapOnFirstTouch(const fs::path& folder, const fs::path& target) {
    // Everything the child needs is ready before the fork: it only makes system calls.
    const std::string name = folder.string();
    const std::string aside = folder.string() + "-aside";
    const std::string link_to = target.string();
    // The child writes one byte once its watch is set, so clearing starts only after the swap is
    // armed.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      // Supplementary groups and the group go first, because once the user id is dropped, changing
      // the group is no longer permitted; exit codes 2 to 6 tell which step failed, and only 0
      // means swapped.
      if (::setgroups(0, nullptr) != 0 ||
          ::setresgid(test::OTHER_UID, test::OTHER_UID, test::OTHER_UID) != 0 ||
          ::setresuid(test::OTHER_UID, test::OTHER_UID, test::OTHER_UID) != 0)
        ::_exit(2);
      const int watch = ::inotify_init1(IN_CLOEXEC);
      // Fires on the first open of the folder or the first removal of an entry in it.
      if (watch < 0 || ::inotify_add_watch(watch, name.c_str(), IN_OPEN | IN_DELETE) < 0) ::_exit(3);
      if (::write(ready[1], "r", 1) != 1) ::_exit(4);
      pollfd touched{watch, POLLIN, 0};
      // Without an event within 10 seconds the child gives up and exits with 5, so swapped()
      // reports false.
      if (::poll(&touched, 1, 10'000) != 1) ::_exit(5);
      // After this the old name leads into the player's private folder; any clearing that went by
      // name from here on would reach the player's files.
      if (::rename(name.c_str(), aside.c_str()) != 0 || ::symlink(link_to.c_str(), name.c_str()) != 0)
        ::_exit(6);
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // True only if the fork worked and the child wrote its byte; a child that exits early closes
    // the pipe, the read returns 0, and this reports false.
    watching_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  // Waits for the child, so it is never left running after the test.
  ~SwapOnFirstTouch() { (void)swapped(); }
  SwapOnFirstTouch(const SwapOnFirstTouch&) = delete;
  SwapOnFirstTouch& operator=(const SwapOnFirstTouch&) = delete;

  bool watching() const { return watching_; }
  // Waits for the child: whether the folder was swapped for the link.
  bool swapped() {
    // pid_ becomes -1 after the first wait, so later calls return the stored result without
    // waiting again.
    if (pid_ > 0) {
      if (const auto status = test::ended_within(pid_))
        swapped_ = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
      pid_ = -1;
    }
    return swapped_;
  }

 private:
  pid_t pid_ = -1;
  bool watching_ = false;
  bool swapped_ = false;
};

struct SwapCase {
  std::string owned;    // the other user's folder inside the client folder
  std::string swapped;  // the folder of theirs that becomes a link to the player's private folder
};
void PrintTo(const SwapCase& swap, std::ostream* out) {
  *out << swap.swapped << " of the other user's " << swap.owned;
}
class ForeignFolderInTheCache : public CacheClearing, public testing::WithParamInterface<SwapCase> {};

TEST_P(ForeignFolderInTheCache, SwappedForALinkMidwayRemovesNothingOfThePlayers) {
  if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
  const fs::path client = dir / "client";
  const fs::path private_folder = dir / "private";
  const fs::path swapped = client / GetParam().swapped;
  std::vector<std::string> names;
  // The same 300 names in both folders mean any removal that went through the link shows up as a
  // lost file of the player's.
  for (int i = 0; i < 300; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "n%03d", i);
    names.emplace_back(name);
    write_file(private_folder / name, "mine");
    write_file(swapped / name, "cache");
  }
  ASSERT_EQ(::chmod(private_folder.c_str(), 0700), 0);
  give_to_other_user(client / GetParam().owned);
  test::open_the_way(swapped);

  SwapOnFirstTouch other_user(swapped, private_folder);
  ASSERT_TRUE(other_user.watching());
  // Clearing must itself set off the swap, or the test stops here.
  clear_cache_on_launch();
  ASSERT_TRUE(other_user.swapped());

  int lost = 0;
  for (const auto& name : names) {
    std::error_code ec;
    // A name that is no longer a regular file in the private folder counts as lost.
    if (!fs::is_regular_file(fs::symlink_status(private_folder / name, ec))) ++lost;
  }
  EXPECT_EQ(lost, 0) << "of the player's " << names.size() << " files";
  EXPECT_EQ(test::read_file(private_folder / names.back()), "mine");
  // The folder that was judged is what was cleared, wherever it went.
  EXPECT_TRUE(fs::is_empty(swapped.string() + "-aside"));
}

// The other user owns data and swaps data/cache, or owns data/cache and swaps a folder x inside
// it.
INSTANTIATE_TEST_SUITE_P(Cases, ForeignFolderInTheCache,
                         testing::Values(SwapCase{"data", "data/cache"},
                                         SwapCase{"data/cache", "data/cache/x"}),
                         [](const auto& info) { return info.index == 0 ? "TheCache" : "AFolderInTheCache"; });

}  // namespace
}  // namespace kavesk::clientenv
