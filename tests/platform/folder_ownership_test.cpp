// Whether a folder is the player's own, against real folders of two users: the owner, the mode bits,
// the group, the access list, a link at the folder's name, and every folder and link on the way.

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "core/files.hpp"
#include "platform/posix/ownership.hpp"
#include "platform/posix/posix_platform.hpp"
#include "support/other_user.hpp"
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

// Gives the path the access list written as setfacl(1) writes it.
// With ACL_TYPE_DEFAULT, the list that what is made in the folder inherits.
fs::path with_acl(const fs::path& path, const char* text, acl_type_t type = ACL_TYPE_ACCESS) {
  acl_t acl = ::acl_from_text(text);
  EXPECT_NE(acl, nullptr) << text;
  if (acl == nullptr) return path;
  EXPECT_EQ(::acl_set_file(path.c_str(), type, acl), 0) << path;
  ::acl_free(acl);
  return path;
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

INSTANTIATE_TEST_SUITE_P(, FolderOwnershipCases,
                         ::
                             testing::Values(OwnershipCase{"own_0755",
                                                           [](const fs::path& r) {
                                                             return folder(r / "KAVESK_MP", 0755);
                                                           },
                                                           FolderOwnership::own},
                                             OwnershipCase{"own_0700",
                                                           [](const fs::path& r) {
                                                             return folder(r / "KAVESK_MP", 0700);
                                                           },
                                                           FolderOwnership::own},
                                             // What a umask of 002 makes: the group that may write is the
                                             // player's own.
                                             OwnershipCase{"own_0775_own_group",
                                                           [](const fs::path& r) {
                                                             return owned_by(folder(r / "KAVESK_MP", 0775),
                                                                             ::geteuid(), ::getegid());
                                                           },
                                                           FolderOwnership::own},
                                             OwnershipCase{"own_with_a_trailing_separator",
                                                           [](const fs::path& r) {
                                                             return folder(r / "KAVESK_MP", 0755) / "";
                                                           },
                                                           FolderOwnership::own},
                                             OwnershipCase{"own_0777",
                                                           [](const fs::path& r) {
                                                             return folder(r / "KAVESK_MP", 0777);
                                                           },
                                                           FolderOwnership::foreign},
                                             OwnershipCase{"own_sticky_1777",
                                                           [](const fs::path& r) {
                                                             return folder(r / "KAVESK_MP", 01777);
                                                           },
                                                           FolderOwnership::foreign},
                                             OwnershipCase{"own_0775_other_group",
                                                           [](const fs::path& r) {
                                                             return owned_by(folder(r / "KAVESK_MP", 0775),
                                                                             ::geteuid(), OTHER_GROUP);
                                                           },
                                                           FolderOwnership::foreign, true},
                                             OwnershipCase{"own_0755_other_group",
                                                           [](const fs::path& r) {
                                                             return owned_by(folder(r / "KAVESK_MP", 0755),
                                                                             ::geteuid(), OTHER_GROUP);
                                                           },
                                                           FolderOwnership::own, true},
                                             OwnershipCase{"others_0755",
                                                           [](const fs::path& r) {
                                                             return owned_by(folder(r / "KAVESK_MP", 0755),
                                                                             OTHER_USER, OTHER_GROUP);
                                                           },
                                                           FolderOwnership::foreign, true},
                                             OwnershipCase{"others_empty_0777_in_a_sticky_shared_folder",
                                                           [](const fs::path& r) {
                                                             folder(r / "shared", 01777);
                                                             return owned_by(
                                                                 folder(r / "shared" / "KAVESK_MP", 0777),
                                                                 OTHER_USER, OTHER_GROUP);
                                                           },
                                                           FolderOwnership::foreign, true},
                                             OwnershipCase{"missing",
                                                           [](const fs::path& r) { return r / "KAVESK_MP"; },
                                                           FolderOwnership::missing},
                                             OwnershipCase{
                                                 "missing_parent",
                                                 [](const fs::path& r) { return r / "games" / "KAVESK_MP"; },
                                                 FolderOwnership::missing},
                                             OwnershipCase{"a_file",
                                                           [](const fs::path& r) {
                                                             kavesk::test::write_file(r / "KAVESK_MP", "");
                                                             return r / "KAVESK_MP";
                                                           },
                                                           FolderOwnership::foreign},
                                             OwnershipCase{"own_link_to_own_folder",
                                                           [](const fs::path& r) {
                                                             return link_to(folder(r / "own", 0755),
                                                                            r / "KAVESK_MP");
                                                           },
                                                           FolderOwnership::own},
                                             OwnershipCase{"own_link_leading_nowhere",
                                                           [](const fs::path& r) {
                                                             return link_to(r / "gone", r / "KAVESK_MP");
                                                           },
                                                           FolderOwnership::missing},
                                             OwnershipCase{"own_link_to_a_folder_open_to_all",
                                                           [](const fs::path& r) {
                                                             return link_to(folder(r / "open", 0777),
                                                                            r / "KAVESK_MP");
                                                           },
                                                           FolderOwnership::foreign},
                                             OwnershipCase{"own_link_to_others_folder",
                                                           [](const fs::path& r) {
                                                             const fs::path theirs =
                                                                 owned_by(folder(r / "theirs", 0755),
                                                                          OTHER_USER, OTHER_GROUP);
                                                             return link_to(theirs, r / "KAVESK_MP");
                                                           },
                                                           FolderOwnership::foreign, true},
                                             OwnershipCase{"others_link_to_own_folder",
                                                           [](const fs::path& r) {
                                                             folder(r / "shared", 01777);
                                                             return owned_by(
                                                                 link_to(folder(r / "own", 0755),
                                                                         r / "shared" / "KAVESK_MP"),
                                                                 OTHER_USER, OTHER_GROUP);
                                                           },
                                                           FolderOwnership::foreign, true},
                                             // --- an access list naming someone else who may write
                                             OwnershipCase{"own_0755_acl_lets_another_user_write",
                                                           [](const fs::path& r) {
                                                             return with_acl(
                                                                 folder(r / "KAVESK_MP", 0755),
                                                                 "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx");
                                                           },
                                                           FolderOwnership::foreign},
                                             OwnershipCase{"own_0755_acl_lets_another_group_write",
                                                           [](const fs::path& r) {
                                                             return with_acl(
                                                                 folder(r / "KAVESK_MP", 0755),
                                                                 "u::rwx,g::r-x,o::r-x,g:65534:rwx,m::rwx");
                                                           },
                                                           FolderOwnership::foreign},
                                             // The mask takes the named user's write away.
                                             OwnershipCase{"own_0755_acl_writer_masked",
                                                           [](const fs::path& r) {
                                                             return with_acl(
                                                                 folder(r / "KAVESK_MP", 0755),
                                                                 "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::r-x");
                                                           },
                                                           FolderOwnership::own},
                                             // What the client makes in the folder inherits the
                                             // default list: a writer it names writes there too.
                                             OwnershipCase{"own_0755_default_acl_lets_another_user_write",
                                                           [](const fs::path& r) {
                                                             return with_acl(
                                                                 folder(r / "KAVESK_MP", 0755),
                                                                 "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx",
                                                                 ACL_TYPE_DEFAULT);
                                                           },
                                                           FolderOwnership::foreign},
                                             OwnershipCase{"own_0755_default_acl_lets_all_write",
                                                           [](const fs::path& r) {
                                                             return with_acl(folder(r / "KAVESK_MP", 0755),
                                                                             "u::rwx,g::r-x,o::rwx",
                                                                             ACL_TYPE_DEFAULT);
                                                           },
                                                           FolderOwnership::foreign},
                                             OwnershipCase{"own_0755_default_acl_names_another_user_to_read",
                                                           [](const fs::path& r) {
                                                             return with_acl(
                                                                 folder(r / "KAVESK_MP", 0755),
                                                                 "u::rwx,g::r-x,o::r-x,u:65534:r-x,m::rwx",
                                                                 ACL_TYPE_DEFAULT);
                                                           },
                                                           FolderOwnership::own},
                                             OwnershipCase{"own_0755_acl_names_another_user_to_read",
                                                           [](const fs::path& r) {
                                                             return with_acl(
                                                                 folder(r / "KAVESK_MP", 0755),
                                                                 "u::rwx,g::r-x,o::r-x,u:65534:r-x,m::rwx");
                                                           },
                                                           FolderOwnership::own}),
                         [](const auto& info) { return std::string(info.param.name); });

// The way to the folder: each folder from the root down, and each link on it. The player's own folder
// at the end of a way someone else can change is refused, though the folder itself, held open, is
// the player's.
class FolderWayCases : public ::testing::TestWithParam<OwnershipCase> {};

TEST_P(FolderWayCases, JudgeEveryFolderAndLinkOnTheWay) {
  const auto& c = GetParam();
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root";
  TempDir dir;
  const fs::path judged = c.make(dir.path());

  EXPECT_EQ(PosixPlatform().folder_ownership(judged), c.expected);
  std::error_code ec;
  if (fs::is_directory(judged, ec)) {
    auto opened = open_folder(judged);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(is_own_folder(opened->get()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    , FolderWayCases,
    ::testing::Values(
        // The sticky bit keeps others off the player's names only when the folder is not theirs: its
        // owner may rename anything in it.
        OwnershipCase{"own_in_a_sticky_folder_of_another_user",
                      [](const fs::path& r) {
                        owned_by(folder(r / "shared", 01777), OTHER_USER, OTHER_GROUP);
                        return folder(r / "shared" / "KAVESK_MP", 0755);
                      },
                      FolderOwnership::foreign, true},
        OwnershipCase{"missing_in_a_sticky_folder_of_another_user",
                      [](const fs::path& r) {
                        owned_by(folder(r / "shared", 01777), OTHER_USER, OTHER_GROUP);
                        return r / "shared" / "KAVESK_MP";
                      },
                      FolderOwnership::foreign, true},
        OwnershipCase{"own_in_a_sticky_folder_of_the_players",
                      [](const fs::path& r) {
                        folder(r / "shared", 01777);
                        return folder(r / "shared" / "KAVESK_MP", 0755);
                      },
                      FolderOwnership::own},
        OwnershipCase{"own_below_a_folder_of_another_user",
                      [](const fs::path& r) {
                        owned_by(folder(r / "theirs", 0755), OTHER_USER, OTHER_GROUP);
                        return folder(r / "theirs" / "games" / "KAVESK_MP", 0755);
                      },
                      FolderOwnership::foreign, true},
        // Anyone may rename what sits in a folder open to all without the sticky bit, however high.
        OwnershipCase{"own_two_folders_below_a_folder_open_to_all",
                      [](const fs::path& r) {
                        folder(r / "open", 0777);
                        return folder(r / "open" / "games" / "KAVESK_MP", 0755);
                      },
                      FolderOwnership::foreign},
        OwnershipCase{"missing_two_folders_below_a_folder_open_to_all",
                      [](const fs::path& r) {
                        folder(r / "open" / "games", 0755);
                        folder(r / "open", 0777);
                        return r / "open" / "games" / "KAVESK_MP";
                      },
                      FolderOwnership::foreign},
        OwnershipCase{"own_below_a_folder_whose_acl_lets_another_user_write",
                      [](const fs::path& r) {
                        with_acl(folder(r / "listed", 0755), "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx");
                        return folder(r / "listed" / "KAVESK_MP", 0755);
                      },
                      FolderOwnership::foreign},
        OwnershipCase{"own_below_the_players_link_to_the_players_folder",
                      [](const fs::path& r) {
                        folder(r / "real" / "KAVESK_MP", 0755);
                        link_to("real", r / "via");
                        return r / "via" / "KAVESK_MP";
                      },
                      FolderOwnership::own},
        // The link's target is walked as any path: a folder open to all on its way is refused.
        OwnershipCase{"own_below_the_players_link_into_a_folder_open_to_all",
                      [](const fs::path& r) {
                        folder(r / "open" / "KAVESK_MP", 0755);
                        folder(r / "open", 0777);
                        link_to(r / "open", r / "via");
                        return r / "via" / "KAVESK_MP";
                      },
                      FolderOwnership::foreign},
        OwnershipCase{"own_below_another_users_link_in_a_sticky_folder",
                      [](const fs::path& r) {
                        folder(r / "real" / "KAVESK_MP", 0755);
                        folder(r / "shared", 01777);
                        owned_by(link_to(r / "real", r / "shared" / "via"), OTHER_USER, OTHER_GROUP);
                        return r / "shared" / "via" / "KAVESK_MP";
                      },
                      FolderOwnership::foreign, true},
        OwnershipCase{"own_reached_back_through_dot_dot",
                      [](const fs::path& r) {
                        folder(r / "games" / "KAVESK_MP" / "sub", 0755);
                        return r / "games" / "KAVESK_MP" / "sub" / "..";
                      },
                      FolderOwnership::own}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder the launcher is about to make: what stands there, and the way to it, as the path form judges
// them; where nothing is there yet, also the default access list of the folder the walk reached last,
// which the new folder and each folder made on the way to it inherit as their own.
class FolderToMakeCases : public ::testing::TestWithParam<OwnershipCase> {};

TEST_P(FolderToMakeCases, JudgeWhatTheFolderWillInherit) {
  TempDir dir;
  EXPECT_EQ(ownership_of_folder_to_make(GetParam().make(dir.path())), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    , FolderToMakeCases,
    ::testing::Values(
        OwnershipCase{"missing", [](const fs::path& r) { return r / "KAVESK_MP"; }, FolderOwnership::missing},
        OwnershipCase{"missing_in_a_folder_whose_default_acl_lets_another_user_write",
                      [](const fs::path& r) {
                        with_acl(folder(r / "listed", 0755), "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx",
                                 ACL_TYPE_DEFAULT);
                        return r / "listed" / "KAVESK_MP";
                      },
                      FolderOwnership::foreign},
        OwnershipCase{"missing_two_folders_below_a_folder_whose_default_acl_lets_all_write",
                      [](const fs::path& r) {
                        with_acl(folder(r / "listed", 0755), "u::rwx,g::r-x,o::rwx", ACL_TYPE_DEFAULT);
                        return r / "listed" / "games" / "KAVESK_MP";
                      },
                      FolderOwnership::foreign},
        OwnershipCase{"missing_in_a_folder_whose_default_acl_names_another_user_to_read",
                      [](const fs::path& r) {
                        with_acl(folder(r / "listed", 0755), "u::rwx,g::r-x,o::r-x,u:65534:r-x,m::r-x",
                                 ACL_TYPE_DEFAULT);
                        return r / "listed" / "KAVESK_MP";
                      },
                      FolderOwnership::missing},
        // What stands there already is judged as itself: its own default list, not the one above.
        OwnershipCase{"own_in_a_folder_whose_default_acl_lets_another_user_write",
                      [](const fs::path& r) {
                        folder(r / "listed" / "KAVESK_MP", 0755);
                        with_acl(folder(r / "listed", 0755), "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx",
                                 ACL_TYPE_DEFAULT);
                        return r / "listed" / "KAVESK_MP";
                      },
                      FolderOwnership::own},
        OwnershipCase{"missing_below_a_folder_open_to_all",
                      [](const fs::path& r) {
                        folder(r / "open", 0777);
                        return r / "open" / "KAVESK_MP";
                      },
                      FolderOwnership::foreign}),
    [](const auto& info) { return std::string(info.param.name); });

// The way to a client folder, walked down from the root by both entries: the one that makes what is
// missing (make_way_to) and the one that makes nothing (open_folder_on_the_way). Before anything is
// made, the way without making, the folder the other entry opens and the path's judgement agree; once
// made, the parent handed back is the very folder the other entry opens, whether the root was reached
// at the walk's start or again through a link's absolute target.
struct WayDownCase {
  const char* name;
  // Makes what the way passes under the root and gives the client folder's path.
  std::function<fs::path(const fs::path& root)> make;
  FolderOwnership before;  // of the client folder, before anything is made
  bool parent_before;      // whether the parent is there to hold before anything is made
  const char* once_made;   // "parent", "foreign" (no parent), or the error of the make
};

class WayDownCases : public ::testing::TestWithParam<WayDownCase> {};

bool same_folder(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

TEST_P(WayDownCases, TheEntryThatMakesAndTheOneThatOpensAgree) {
  const auto& c = GetParam();
  TempDir dir;
  const fs::path client = c.make(dir.path());
  const fs::path parent = client.parent_path();

  const auto unmade = make_way_to(client, false);
  ASSERT_TRUE(unmade) << unmade.error().message();
  EXPECT_EQ(unmade->target, c.before);
  EXPECT_EQ(PosixPlatform().folder_ownership(client), c.before);
  EXPECT_EQ(static_cast<bool>(unmade->parent), c.parent_before);
  const auto opened = open_folder_on_the_way(parent);
  ASSERT_EQ(static_cast<bool>(opened), c.parent_before) << (opened ? "" : opened.error().message());
  if (opened) {
    EXPECT_TRUE(same_folder(opened->get(), unmade->parent.get()));
  }

  const auto made = make_way_to(client);
  const std::string once_made = !made                                      ? made.error().message()
                                : made->parent                             ? "parent"
                                : made->target == FolderOwnership::foreign ? "foreign"
                                                                           : "no parent";
  ASSERT_EQ(once_made, c.once_made);
  if (!made || !made->parent) return;
  EXPECT_EQ(made->target, PosixPlatform().folder_ownership(client));
  const auto reopened = open_folder_on_the_way(parent);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_TRUE(same_folder(reopened->get(), made->parent.get()));
  // The client folder itself is never made.
  EXPECT_FALSE(fs::exists(fs::symlink_status(client)));
}

// The way from the root to the test's folder, as the target of a link.
fs::path from_the_root(const fs::path& root) {
  return root.relative_path();
}

INSTANTIATE_TEST_SUITE_P(
    , WayDownCases,
    ::testing::Values(
        WayDownCase{"a_parent_there",
                    [](const fs::path& r) { return folder(r / "games", 0755) / "KAVESK_MP"; },
                    FolderOwnership::missing, true, "parent"},
        WayDownCase{"two_folders_missing", [](const fs::path& r) { return r / "a" / "b" / "KAVESK_MP"; },
                    FolderOwnership::missing, false, "parent"},
        WayDownCase{"the_root_as_the_parent",
                    [](const fs::path&) { return fs::path("/kavesk-walk-nothing-is-here"); },
                    FolderOwnership::missing, true, "parent"},
        // The root the link leads to is the one the walk started in: both entries reach the folder made.
        WayDownCase{"through_a_link_to_the_root",
                    [](const fs::path& r) {
                      link_to("/", r / "up");
                      return r / "up" / from_the_root(r) / "games" / "KAVESK_MP";
                    },
                    FolderOwnership::missing, false, "parent"},
        WayDownCase{"through_an_absolute_link_to_a_folder_of_the_players",
                    [](const fs::path& r) {
                      link_to(folder(r / "real", 0755), r / "via");
                      return r / "via" / "games" / "KAVESK_MP";
                    },
                    FolderOwnership::missing, false, "parent"},
        // A name on the way that is no folder leads nowhere, for the judgement and both entries alike;
        // the folder to make there cannot be made.
        WayDownCase{"a_file_on_the_way",
                    [](const fs::path& r) {
                      kavesk::test::write_file(r / "file", "");
                      return r / "file" / "games" / "KAVESK_MP";
                    },
                    FolderOwnership::missing, false, "Not a directory"},
        // Back up out of a link: the folder above the one the link leads to, as the kernel goes,
        // not the one above the link as the path's text would have it.
        WayDownCase{"up_out_of_a_link_into_a_folder_open_to_all",
                    [](const fs::path& r) {
                      link_to(folder(folder(r / "open", 0777) / "inside", 0755),
                              folder(r / "players", 0755) / "via");
                      return r / "players" / "via" / ".." / "games" / "KAVESK_MP";
                    },
                    FolderOwnership::foreign, false, "foreign"},
        WayDownCase{"below_a_folder_open_to_all",
                    [](const fs::path& r) { return folder(r / "open", 0777) / "games" / "KAVESK_MP"; },
                    FolderOwnership::foreign, false, "foreign"}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder whose group may write passes only when nobody but the player is in that group. Here the
// player's own group has the other user as a member, as a primary group every user shares.
TEST(FolderOwnership, AGroupThatMayWriteIsRefusedWhenAnotherUserIsInIt) {
  if (const auto why = kavesk::test::other_user_unavailable()) GTEST_SKIP() << *why;
  TempDir dir;
  const kavesk::test::SharedGroup shared;
  ASSERT_TRUE(shared.gid());
  const fs::path client = owned_by(folder(dir / "KAVESK_MP", 0775), ::geteuid(), *shared.gid());
  const fs::path below = owned_by(folder(dir / "games", 0775), ::geteuid(), *shared.gid());
  folder(below / "KAVESK_MP", 0755);

  EXPECT_EQ(PosixPlatform().folder_ownership(client), FolderOwnership::foreign);
  EXPECT_EQ(PosixPlatform().folder_ownership(below / "KAVESK_MP"), FolderOwnership::foreign);
  auto opened = open_folder(client);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(is_own_folder(opened->get()));
}

// Nothing read of the user database outlives its judgement: the player's group, alone at one
// judgement, is refused at the next once the other user is in it, inside an update's pass or not.
TEST(FolderOwnership, EachJudgementReadsTheGroupAsItIsThen) {
  if (const auto why = kavesk::test::other_user_unavailable()) GTEST_SKIP() << *why;
  TempDir dir;
  const kavesk::test::SharedGroup group(false);
  ASSERT_TRUE(group.gid());
  const fs::path client = owned_by(folder(dir / "KAVESK_MP", 0775), ::geteuid(), *group.gid());
  auto opened = open_folder(client);
  ASSERT_TRUE(opened);
  {
    const OwnershipJudgement pass;
    EXPECT_TRUE(is_own_folder(opened->get()));
  }
  EXPECT_EQ(PosixPlatform().folder_ownership(client), FolderOwnership::own);

  ASSERT_TRUE(group.let_the_other_user_in());
  {
    const OwnershipJudgement pass;
    EXPECT_FALSE(is_own_folder(opened->get()));
  }
  EXPECT_EQ(PosixPlatform().folder_ownership(client), FolderOwnership::foreign);
}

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
