// Whether a folder is the player's own, against real folders of two users: the owner, the mode bits,
// the group and a link at the folder's name.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "core/files.hpp"
#include "platform/posix/posix_platform.hpp"
#include "support/temp_dir.hpp"

namespace kavesk::platform {
namespace {

namespace fs = std::filesystem;
using kavesk::test::TempDir;

constexpr uid_t OTHER_USER = 65534;
constexpr gid_t OTHER_GROUP = 65534;

// A folder at the path with exactly that mode (the umask left out).
fs::path folder(const fs::path& path, mode_t mode) {
  fs::create_directories(path);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  return path;
}

fs::path owned_by(const fs::path& path, uid_t user, gid_t group) {
  EXPECT_EQ(::lchown(path.c_str(), user, group), 0) << path;
  return path;
}

fs::path link_to(const fs::path& target, const fs::path& link) {
  fs::create_directory_symlink(target, link);
  return link;
}

struct OwnershipCase {
  const char* name;
  // Makes what is judged under the root and gives the path to judge.
  std::function<fs::path(const fs::path& root)> make;
  FolderOwnership expected;
  bool needs_root = false;
};

class FolderOwnershipCases : public ::testing::TestWithParam<OwnershipCase> {};

TEST_P(FolderOwnershipCases, JudgeTheOwnerTheModeAndALinkAtTheName) {
  const auto& c = GetParam();
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root";
  TempDir dir;
  const fs::path judged = c.make(dir.path());

  EXPECT_EQ(PosixPlatform().folder_ownership(judged), c.expected);
  // The open folder is judged alike: what the path form says of a folder it gets from the descriptor.
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(judged, ec))) {
    auto opened = open_folder(judged);
    ASSERT_TRUE(opened);
    EXPECT_EQ(is_own_folder(opened->get()), c.expected == FolderOwnership::own);
  }
}

INSTANTIATE_TEST_SUITE_P(
    , FolderOwnershipCases,
    ::testing::Values(
        OwnershipCase{"own_0755", [](const fs::path& r) { return folder(r / "KAVESK_MP", 0755); },
                      FolderOwnership::own},
        OwnershipCase{"own_0700", [](const fs::path& r) { return folder(r / "KAVESK_MP", 0700); },
                      FolderOwnership::own},
        // What a umask of 002 makes: the group that may write is the player's own.
        OwnershipCase{"own_0775_own_group",
                      [](const fs::path& r) {
                        return owned_by(folder(r / "KAVESK_MP", 0775), ::geteuid(), ::getegid());
                      },
                      FolderOwnership::own},
        OwnershipCase{"own_with_a_trailing_separator",
                      [](const fs::path& r) { return folder(r / "KAVESK_MP", 0755) / ""; },
                      FolderOwnership::own},
        OwnershipCase{"own_0777", [](const fs::path& r) { return folder(r / "KAVESK_MP", 0777); },
                      FolderOwnership::foreign},
        OwnershipCase{"own_sticky_1777", [](const fs::path& r) { return folder(r / "KAVESK_MP", 01777); },
                      FolderOwnership::foreign},
        OwnershipCase{"own_0775_other_group",
                      [](const fs::path& r) {
                        return owned_by(folder(r / "KAVESK_MP", 0775), ::geteuid(), OTHER_GROUP);
                      },
                      FolderOwnership::foreign, true},
        OwnershipCase{"own_0755_other_group",
                      [](const fs::path& r) {
                        return owned_by(folder(r / "KAVESK_MP", 0755), ::geteuid(), OTHER_GROUP);
                      },
                      FolderOwnership::own, true},
        OwnershipCase{"others_0755",
                      [](const fs::path& r) {
                        return owned_by(folder(r / "KAVESK_MP", 0755), OTHER_USER, OTHER_GROUP);
                      },
                      FolderOwnership::foreign, true},
        OwnershipCase{"others_empty_0777_in_a_sticky_shared_folder",
                      [](const fs::path& r) {
                        folder(r / "shared", 01777);
                        return owned_by(folder(r / "shared" / "KAVESK_MP", 0777), OTHER_USER, OTHER_GROUP);
                      },
                      FolderOwnership::foreign, true},
        OwnershipCase{"missing", [](const fs::path& r) { return r / "KAVESK_MP"; }, FolderOwnership::missing},
        OwnershipCase{"missing_parent", [](const fs::path& r) { return r / "games" / "KAVESK_MP"; },
                      FolderOwnership::missing},
        OwnershipCase{"a_file",
                      [](const fs::path& r) {
                        kavesk::test::write_file(r / "KAVESK_MP", "");
                        return r / "KAVESK_MP";
                      },
                      FolderOwnership::foreign},
        OwnershipCase{"own_link_to_own_folder",
                      [](const fs::path& r) { return link_to(folder(r / "own", 0755), r / "KAVESK_MP"); },
                      FolderOwnership::own},
        OwnershipCase{"own_link_leading_nowhere",
                      [](const fs::path& r) { return link_to(r / "gone", r / "KAVESK_MP"); },
                      FolderOwnership::missing},
        OwnershipCase{"own_link_to_a_folder_open_to_all",
                      [](const fs::path& r) { return link_to(folder(r / "open", 0777), r / "KAVESK_MP"); },
                      FolderOwnership::foreign},
        OwnershipCase{"own_link_to_others_folder",
                      [](const fs::path& r) {
                        const fs::path theirs = owned_by(folder(r / "theirs", 0755), OTHER_USER, OTHER_GROUP);
                        return link_to(theirs, r / "KAVESK_MP");
                      },
                      FolderOwnership::foreign, true},
        OwnershipCase{"others_link_to_own_folder",
                      [](const fs::path& r) {
                        folder(r / "shared", 01777);
                        return owned_by(link_to(folder(r / "own", 0755), r / "shared" / "KAVESK_MP"),
                                        OTHER_USER, OTHER_GROUP);
                      },
                      FolderOwnership::foreign, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The descriptor keeps judging the folder it holds: once another user's folder is put at the name,
// the name is refused while the held folder is still the player's.
TEST(FolderOwnership, TheOpenFolderIsJudgedNotWhatItsNameLeadsToNow) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root";
  TempDir dir;
  const fs::path client = folder(dir / "KAVESK_MP", 0755);
  auto held = open_folder(client);
  ASSERT_TRUE(held);
  fs::rename(client, dir / "moved-away");
  owned_by(folder(client, 0777), OTHER_USER, OTHER_GROUP);

  EXPECT_TRUE(is_own_folder(held->get()));
  EXPECT_EQ(PosixPlatform().folder_ownership(client), FolderOwnership::foreign);
}

}  // namespace
}  // namespace kavesk::platform
