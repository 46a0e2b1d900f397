// A link of the player's inside the client folder, or on the way to it, is followed as the way from the
// root is: one folder at a time, each judged, never by the kernel in one go. Run as a player who is
// not root, beside another user who can change one folder its target passes through.

#include "clientenv/client_dir.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "clientenv/folders.hpp"
#include "core/files.hpp"
#include "platform/posix/ownership.hpp"
#include "support/as_player.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

namespace kavesk::clientenv {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// What the player's code reached through the link: "folder", "file", "made" (a folder made on the
// way), or "refused".
struct LinkCase {
  const char* name;
  // The link's target, below ROOT (the test's folder); OPEN is a folder open to all where the other
  // user's link "theirs" leads to the player's private folder, MINE a folder of the player's alone.
  const char* target;
  // What the link is met by: "folder" (a sub-folder of the client folder), "file" (its program), or
  // "way" (a folder on the way to a new client folder, made where missing).
  const char* met_by;
  const char* reached;
};

class LinksOfThePlayers : public ::testing::TestWithParam<LinkCase> {
 protected:
  test::TempDir dir;
};

std::string reach(const fs::path& client, const fs::path& way, const std::string& met_by) {
  if (met_by == "way") {
    auto made = platform::make_way_to(way / "new" / "KAVESK_MP");
    if (!made) return made.error().message();
    return made->target == platform::FolderOwnership::foreign ? "refused" : "made";
  }
  auto folder = open_folder(client);
  if (!folder) return folder.error().message();
  if (met_by == "file") return open_players_file_at(folder->get(), "KAVESK_MP.exe") ? "file" : "refused";
  auto sub = open_players_folder_at(folder->get(), "citizen");
  if (!sub) return "refused";
  return *sub ? "folder" : "missing";
}

TEST_P(LinksOfThePlayers, AreFollowedOneJudgedFolderAtATime) {
  if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
  const fs::path client = dir / "client";
  const fs::path own = dir / "private";
  const fs::path mine = dir / "mine";
  for (const auto& holder : {own, mine}) {
    write_file(holder / "KAVESK_MP.exe", "the player's program");
    write_file(holder / "citizen" / "ui.zip", "ui");
    fs::create_directories(holder / "games");
  }
  fs::create_directories(client);
  fs::create_directories(dir / "open");
  std::string target = GetParam().target;
  for (const auto& [word, path] : {std::pair{"ROOT", dir.path()}, std::pair{"OPEN", dir / "open"}})
    for (auto at = target.find(word); at != std::string::npos; at = target.find(word))
      target.replace(at, std::string(word).size(), path.string());
  const std::string met_by = GetParam().met_by;
  const fs::path link = met_by == "way"    ? dir / "games"
                        : met_by == "file" ? client / "KAVESK_MP.exe"
                                           : client / "citizen";
  fs::create_symlink(target, link);
  test::give_to_player(dir.path());
  fs::permissions(own, fs::perms::owner_all);
  test::open_the_way(dir / "open" / "theirs");
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
  ASSERT_TRUE(test::as_other_user(dir / "open", "ln -s '" + own.string() + "' theirs"));

  const auto reached = test::as_player([&] { return reach(client, dir / "games", met_by); });

  EXPECT_EQ(reached, std::optional<std::string>(GetParam().reached));
  EXPECT_FALSE(fs::exists(own / "games" / "new"));
}

INSTANTIATE_TEST_SUITE_P(
    , LinksOfThePlayers,
    ::testing::Values(LinkCase{"folder_through_an_open_folder", "OPEN/theirs/citizen", "folder", "refused"},
                      LinkCase{"file_through_an_open_folder", "OPEN/theirs/KAVESK_MP.exe", "file", "refused"},
                      LinkCase{"way_through_an_open_folder", "OPEN/theirs/games", "way", "refused"},
                      LinkCase{"folder_through_its_own_folders", "../mine/citizen", "folder", "folder"},
                      LinkCase{"file_through_its_own_folders", "ROOT/mine/../mine/KAVESK_MP.exe", "file",
                               "file"},
                      LinkCase{"way_through_its_own_folders", "mine/games", "way", "made"}),
    [](const auto& info) { return std::string(info.param.name); });

// One walk follows a link of the player's, whether it judges a path through it from the root or opens
// a folder of the client's through it: both answer alike where the link leads nowhere (a name missing
// on the way or at its end, or a file where a folder should be on the way) and where an absolute target
// climbs above the root (the root's parent is the root).
struct WalkCase {
  const char* name;
  const char* target;  // of the link "citizen" in the client folder; ROOT: the test's folder
  const char* reached;
};

class OneLinkWalk : public ::testing::TestWithParam<WalkCase> {
 protected:
  test::TempDir dir;
};

std::string judged(platform::FolderOwnership ownership) {
  switch (ownership) {
    case platform::FolderOwnership::own:
      return "folder";
    case platform::FolderOwnership::missing:
      return "missing";
    case platform::FolderOwnership::foreign:
      break;
  }
  return "refused";
}

TEST_P(OneLinkWalk, JudgesAPathAndOpensAFolderAlike) {
  if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
  const fs::path client = dir / "client";
  write_file(dir / "mine" / "KAVESK_MP.exe", "the player's program");
  fs::create_directories(dir / "mine" / "citizen");
  fs::create_directories(client);
  std::string target = GetParam().target;
  if (const auto at = target.find("ROOT"); at != std::string::npos)
    target.replace(at, 4, dir.path().string());
  fs::create_symlink(target, client / "citizen");
  test::give_to_player(dir.path());
  test::open_the_way(client);

  const auto reached = test::as_player([&] {
    const std::string way = judged(platform::folder_ownership_on_disk(client / "citizen"));
    auto folder = open_folder(client);
    if (!folder) return folder.error().message();
    auto sub = open_players_folder_at(folder->get(), "citizen");
    const std::string opened = !sub ? "refused" : *sub ? "folder" : "missing";
    return way + " | " + opened;
  });

  EXPECT_EQ(reached, std::string(GetParam().reached) + " | " + GetParam().reached);
}

INSTANTIATE_TEST_SUITE_P(
    , OneLinkWalk,
    ::testing::Values(WalkCase{"a_name_missing_on_the_way", "ROOT/mine/gone/citizen", "missing"},
                      WalkCase{"a_file_on_the_way", "ROOT/mine/KAVESK_MP.exe/citizen", "missing"},
                      WalkCase{"a_relative_file_on_the_way", "../mine/KAVESK_MP.exe/citizen", "missing"},
                      WalkCase{"the_last_name_missing", "ROOT/mine/gone", "missing"},
                      WalkCase{"an_absolute_target_above_the_root", "/../../ROOT/mine/citizen", "folder"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavesk::clientenv
