// Replacing the client's settings files whole: what a replacement keeps of the file it replaces, and
// what a replacement cut short by a kill leaves for the next one.

#include "clientenv/file_replace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/files.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

namespace kavesk::clientenv {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// The replaced file keeps its own mode exactly, whatever the umask would give a new file; a new file
// gets what the umask leaves of 0644.
struct KeptMode {
  const char* name;
  std::optional<mode_t> before;  // none: no file yet
  mode_t umask;
  mode_t after;
};

class FileReplaceMode : public testing::TestWithParam<KeptMode> {};

TEST_P(FileReplaceMode, IsTheReplacedFilesOwn) {
  TempDir dir;
  const fs::path file = dir / "CitizenFX.ini";
  if (GetParam().before) {
    write_file(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), *GetParam().before), 0);
  }
  const mode_t previous = ::umask(GetParam().umask);
  const auto replaced = replace_file(file, "new");
  ::umask(previous);

  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(mode_of(file), GetParam().after);
  EXPECT_THAT(names_in(dir.path()), testing::ElementsAre("CitizenFX.ini"));
}

INSTANTIATE_TEST_SUITE_P(, FileReplaceMode,
                         testing::Values(KeptMode{"private_under_an_open_umask", 0600, 0, 0600},
                                         KeptMode{"readable_by_all_under_a_closed_umask", 0644, 077, 0644},
                                         KeptMode{"group_writable_under_umask_022", 0664, 022, 0664},
                                         KeptMode{"executable", 0755, 022, 0755},
                                         KeptMode{"new_under_umask_022", std::nullopt, 022, 0644},
                                         KeptMode{"new_under_umask_077", std::nullopt, 077, 0600}),
                         [](const auto& info) { return std::string(info.param.name); });

// A replacement killed halfway through its write (here by the file size limit, whose signal ends a
// process) leaves its unfinished file beside the one it replaces. The next replacement of that file
// takes it away, and leaves whatever else is there: another file's save, another user's file of such a
// name, a file with a second name.
TEST(FileReplace, SweepsWhatAKilledReplacementLeftAndNothingElse) {
  if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
  TempDir dir;
  const fs::path file = dir / "system.xml";
  write_file(file, "old");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{.rlim_cur = 4096, .rlim_max = 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    (void)replace_file(file, std::string(1 << 20, 'x'));
    ::_exit(3);
  }
  const auto status = test::ended_within(child);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGXFSZ) << "the replacement was not cut short";
  std::vector<std::string> left;
  for (const auto& name : names_in(dir.path()))
    if (name != "system.xml") left.push_back(name);
  ASSERT_EQ(left.size(), 1u) << "no unfinished replacement to sweep";
  EXPECT_EQ(read_file(file), "old");

  // Names as a save gives its temporaries, that the sweep must leave.
  const std::string other_file = "redm.cfg.tmp-abcdefghijkl";
  const std::string theirs = "system.xml.tmp-theirsxxxxxx";
  const std::string linked = "system.xml.tmp-linkedxxxxxx";
  write_file(dir / other_file, "another file's save");
  write_file(dir / theirs, "another user's");
  ASSERT_EQ(::chown((dir / theirs).c_str(), test::OTHER_UID, test::OTHER_UID), 0);
  write_file(dir / linked, "a file with two names");
  ASSERT_EQ(::link((dir / linked).c_str(), (dir / "second-name").c_str()), 0);

  const auto replaced = replace_file(file, "new");

  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(read_file(file), "new");
  EXPECT_THAT(names_in(dir.path()),
              testing::UnorderedElementsAre("system.xml", other_file, theirs, linked, "second-name"));
}

}  // namespace
}  // namespace kavesk::clientenv
