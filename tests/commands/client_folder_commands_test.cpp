// Picking, setting and moving the client folder, through the dispatcher.

#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clientenv/folders.hpp"
#include "core/files.hpp"
#include "core/settings.hpp"
#include "mpclient/client_folder.hpp"
#include "support/app_fixture.hpp"
#include "support/as_player.hpp"
#include "support/other_user.hpp"
#include "support/private_mount.hpp"

namespace kavesk::commands {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using ::testing::ElementsAre;

constexpr std::string_view NOT_THE_PLAYERS =
    "Папка KAVESK_MP принадлежит другому пользователю или открыта для записи другим. Выберите другую папку";

class ClientFolderCommands : public test::AppFixture {
 protected:
  void SetUp() override { clientenv::store_client_dir(std::nullopt); }
  void TearDown() override { clientenv::store_client_dir(std::nullopt); }

  Json reply(std::string_view name, Json args = Json::object()) {
    auto result = call(name, args);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : Json();
  }
  static Json refused(std::string_view text) { return {{"ok", false}, {"error", text}}; }

  // A complete client in the folder, made the current one with a recorded build.
  fs::path install_client(const fs::path& folder) {
    write_file(folder / "KAVESK_MP.exe", "exe");
    write_file(folder / "components.json", "{}");
    write_file(folder / "citizen" / "ui.zip", "ui");
    EXPECT_TRUE(clientenv::save_client_dir(state, platform, folder, true));
    EXPECT_TRUE(update_settings(state, platform, [](LauncherSettings& s) { s.clientBuild = 9; }));
    return folder;
  }
  std::uint64_t recorded_build() const { return settings_snapshot(state).clientBuild; }
};

// A folder of the test's own on /dev/shm, another volume than the temporary folder's.
struct OtherVolumeFolder {
  explicit OtherVolumeFolder(const test::TempDir& dir) : path(fs::path("/dev/shm") / dir.path().filename()) {}
  ~OtherVolumeFolder() { fs::remove_all(path); }
  fs::path path;
};

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// --- client_pick_dir

TEST_F(ClientFolderCommands, PickingAParentGivesTheClientsOwnFolderInside) {
  fs::create_directories(dir / "Games");
  shell.queue_dialog_answer(dir / "Games");
  EXPECT_EQ(reply("client_pick_dir"), (Json{{"ok", true},
                                            {"dir", (dir / "Games" / "KAVESK_MP").string()},
                                            {"existing", false},
                                            {"free", 100ull << 30}}));
}

TEST_F(ClientFolderCommands, PickingAFolderHoldingAClientKeepsItAndSaysSo) {
  const fs::path other = dir / "Elsewhere";
  write_file(other / "KAVESK_MP.exe", "exe");
  write_file(other / "components.json", "{}");
  fs::create_directories(other / "citizen");
  shell.queue_dialog_answer(other);
  const auto answer = reply("client_pick_dir");
  EXPECT_EQ(answer["dir"], other.string());
  EXPECT_EQ(answer["existing"], true);
}

TEST_F(ClientFolderCommands, PickingTheCurrentClientFolderIsRefusedOnlyWhenTheClientIsThere) {
  const fs::path current = dir / "kavesk_mp";
  fs::create_directories(current);
  clientenv::store_client_dir(current);
  shell.queue_dialog_answer(current);
  EXPECT_EQ(reply("client_pick_dir")["ok"], true);

  install_client(current);
  shell.queue_dialog_answer(current);
  EXPECT_EQ(reply("client_pick_dir"), refused("KAVESK_MP уже находится в этой папке"));
}

TEST_F(ClientFolderCommands, ClosingTheDialogAndARefusedFolderAreReplies) {
  shell.queue_dialog_answer(std::nullopt);
  EXPECT_EQ(reply("client_pick_dir"), (Json{{"ok", false}, {"canceled", true}}));

  write_file(dir / "Game" / "RDR2.exe", "game");
  shell.queue_dialog_answer(dir / "Game" / "sub");
  EXPECT_EQ(reply("client_pick_dir"),
            refused("Нельзя устанавливать KAVESK_MP в папку Red Dead Redemption 2"));
}

// GTK takes the desktop's locale at start-up; on a Russian desktop the sizes are written as anywhere.
TEST_F(ClientFolderCommands, TheSpaceRefusalWritesItsSizesAlikeOnARussianDesktop) {
  const std::string before = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "ru_RU.UTF-8") == nullptr) GTEST_SKIP() << "no ru_RU.UTF-8 locale here";
  platform.free_bytes = (7ull << 30) / 2;
  const Json answer = reply("client_set_dir", {{"dir", (dir / "KAVESK_MP").string()}});
  std::setlocale(LC_ALL, before.c_str());
  EXPECT_EQ(answer, refused("Недостаточно места: нужно 4.0 ГБ, свободно 3.5 ГБ"));
}

// --- client_set_dir

TEST_F(ClientFolderCommands, SettingAnotherFolderCreatesItAndForgetsTheBuild) {
  install_client(dir / "old" / "KAVESK_MP");
  const fs::path next = dir / "new" / "KAVESK_MP";
  EXPECT_EQ(reply("client_set_dir", {{"dir", next.string()}}), (Json{{"ok", true}}));
  EXPECT_TRUE(fs::is_directory(next));
  EXPECT_EQ(clientenv::current_client_dir(platform), next);
  EXPECT_EQ(settings_snapshot(state).clientDir, next);
  EXPECT_EQ(recorded_build(), 0u);
}

TEST_F(ClientFolderCommands, SettingTheSameFolderKeepsTheBuild) {
  const fs::path current = install_client(dir / "KAVESK_MP");
  EXPECT_EQ(reply("client_set_dir", {{"dir", current.string() + "/"}}), (Json{{"ok", true}}));
  EXPECT_EQ(recorded_build(), 9u);
}

TEST_F(ClientFolderCommands, SettingAFolderIsRefusedWithoutSpaceOrWhileTheGateIsHeld) {
  platform.free_bytes = (7ull << 30) / 2;
  EXPECT_EQ(reply("client_set_dir", {{"dir", (dir / "KAVESK_MP").string()}}),
            refused("Недостаточно места: нужно 4.0 ГБ, свободно 3.5 ГБ"));
  EXPECT_FALSE(fs::exists(dir / "KAVESK_MP"));

  auto permit = app.client_install_gate.try_acquire();
  EXPECT_EQ(reply("client_set_dir", {{"dir", (dir / "KAVESK_MP").string()}}),
            refused("Дождитесь окончания установки или обновления"));
}

// Another user of a shared folder (sticky, as /tmp is) makes the client folder's name first: an
// empty folder open to all, or a link to a folder of theirs. Neither is taken as the client folder,
// neither by a pick nor by a set, and nothing of the player's goes into it.
struct ForeignFolder {
  const char* name;
  const char* script;  // run as the other user in the shared folder
};

class ClientFolderOfAnotherUser : public ClientFolderCommands,
                                  public ::testing::WithParamInterface<ForeignFolder> {};

TEST_P(ClientFolderOfAnotherUser, IsRefusedAtPickAndAtSet) {
  if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
  const fs::path shared = test::shared_sticky_folder(dir / "shared");
  ASSERT_TRUE(test::as_other_user(shared, GetParam().script));
  const fs::path taken = shared / "KAVESK_MP";
  const auto before = settings_snapshot(state);

  shell.queue_dialog_answer(shared);
  EXPECT_EQ(reply("client_pick_dir"), refused(NOT_THE_PLAYERS));
  EXPECT_EQ(reply("client_set_dir", {{"dir", taken.string()}}), refused(NOT_THE_PLAYERS));
  EXPECT_EQ(settings_snapshot(state), before);
  EXPECT_NE(clientenv::current_client_dir(platform), taken);
  EXPECT_TRUE(names_in(shared / "theirs").empty());
}

INSTANTIATE_TEST_SUITE_P(, ClientFolderOfAnotherUser,
                         ::testing::Values(ForeignFolder{"empty_folder_open_to_all",
                                                         "mkdir -m 0777 theirs KAVESK_MP"},
                                           ForeignFolder{"link_to_their_folder",
                                                         "mkdir -m 0777 theirs && ln -s theirs KAVESK_MP"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A client folder that became another user's after it was set (their folder put at its name) is not
// copied to a new place, where their program would become the player's own client.
TEST_P(ClientFolderOfAnotherUser, IsNotMovedFrom) {
  if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
  const fs::path shared = test::shared_sticky_folder(dir / "shared");
  ASSERT_TRUE(test::as_other_user(shared, GetParam().script));
  const fs::path theirs = install_client(shared / "KAVESK_MP");
  const OtherVolumeFolder other(dir);
  const auto before = settings_snapshot(state);

  EXPECT_EQ(reply("client_move", {{"dir", (other.path / "KAVESK_MP").string()}}), refused(NOT_THE_PLAYERS));
  EXPECT_FALSE(fs::exists(other.path / "KAVESK_MP"));
  EXPECT_EQ(read_file(theirs / "KAVESK_MP.exe"), "exe");
  EXPECT_EQ(settings_snapshot(state), before);
}

// The player's own client folder, where another user can change the way to it: a sticky folder that
// is theirs (its owner may rename anything in it), a folder open to all without the sticky bit higher
// up, or a folder that lets them write by its access list. It is refused at pick, at set and as a
// move's target, and nothing is made there.
struct ForeignWay {
  const char* name;
  // Makes the way under the test's folder and gives the folder to pick (the client folder's parent).
  std::function<fs::path(const fs::path& root)> make;
};

class ClientFolderOnAForeignWay : public ClientFolderCommands,
                                  public ::testing::WithParamInterface<ForeignWay> {};

TEST_P(ClientFolderOnAForeignWay, IsRefusedAtPickSetAndMove) {
  if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
  const fs::path parent = GetParam().make(dir.path());
  const fs::path client = parent / "KAVESK_MP";
  fs::create_directories(client);
  ASSERT_EQ(::chmod(client.c_str(), 0755), 0);
  const fs::path current = install_client(dir / "current" / "KAVESK_MP");
  const auto before = settings_snapshot(state);

  shell.queue_dialog_answer(parent);
  EXPECT_EQ(reply("client_pick_dir"), refused(NOT_THE_PLAYERS));
  EXPECT_EQ(reply("client_set_dir", {{"dir", client.string()}}), refused(NOT_THE_PLAYERS));
  EXPECT_EQ(reply("client_move", {{"dir", client.string()}}), refused(NOT_THE_PLAYERS));
  EXPECT_EQ(reply("client_move", {{"dir", (parent / "new" / "KAVESK_MP").string()}}),
            refused(NOT_THE_PLAYERS));
  EXPECT_EQ(settings_snapshot(state), before);
  EXPECT_EQ(clientenv::current_client_dir(platform), current);
  EXPECT_TRUE(names_in(client).empty());
  EXPECT_FALSE(fs::exists(parent / "new"));
  EXPECT_EQ(read_file(current / "KAVESK_MP.exe"), "exe");
}

INSTANTIATE_TEST_SUITE_P(
    , ClientFolderOnAForeignWay,
    ::testing::Values(ForeignWay{"sticky_folder_of_another_user",
                                 [](const fs::path& root) {
                                   const fs::path shared = test::shared_sticky_folder(root / "shared");
                                   EXPECT_EQ(::chown(shared.c_str(), test::OTHER_UID, test::OTHER_UID), 0);
                                   return shared;
                                 }},
                      ForeignWay{"folder_open_to_all_two_levels_up",
                                 [](const fs::path& root) {
                                   fs::create_directories(root / "open" / "games");
                                   EXPECT_EQ(::chmod((root / "open").c_str(), 0777), 0);
                                   return root / "open" / "games";
                                 }},
                      ForeignWay{"folder_whose_access_list_lets_another_user_write",
                                 [](const fs::path& root) {
                                   fs::create_directories(root / "listed");
                                   // What a default access list on a shared folder leaves on what is
                                   // made in it, opened to the group class by a chmod 775.
                                   acl_t acl = ::acl_from_text("u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx");
                                   EXPECT_EQ(::acl_set_file((root / "listed").c_str(), ACL_TYPE_ACCESS, acl),
                                             0);
                                   ::acl_free(acl);
                                   return root / "listed";
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// The pick says what the set will say: for the folder picked (the client folder's parent, or the
// client folder itself) and the client folder the pick gives, the set answers as the pick did, and a
// refused set makes nothing.
struct PickAndSet {
  const char* name;
  // Makes the folder to pick under the test's folder.
  std::function<fs::path(const fs::path& root)> make;
  bool taken;  // else refused as not the player's
};

class PickAndSetAlike : public ClientFolderCommands, public ::testing::WithParamInterface<PickAndSet> {};

TEST_P(PickAndSetAlike, AnswerAsOne) {
  if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
  const fs::path picked = GetParam().make(dir.path());
  shell.queue_dialog_answer(picked);
  const Json pick = reply("client_pick_dir");
  const fs::path client = picked.filename() == "KAVESK_MP" ? picked : picked / "KAVESK_MP";
  if (pick.contains("dir")) {
    EXPECT_EQ(pick["dir"], client.string());
  }
  const bool there_before = fs::exists(client);

  const Json set = reply("client_set_dir", {{"dir", client.string()}});

  EXPECT_EQ(pick.value("error", ""), set.value("error", ""));
  EXPECT_EQ(pick["ok"], set["ok"]);
  const Json expected = GetParam().taken ? Json{{"ok", true}} : refused(NOT_THE_PLAYERS);
  EXPECT_EQ(set, expected);
  if (!GetParam().taken) {
    EXPECT_EQ(fs::exists(client), there_before);
  }
}

// The folder at the path with the access list written as setfacl(1) writes it.
fs::path listed(const fs::path& folder, const char* text, acl_type_t type = ACL_TYPE_ACCESS) {
  fs::create_directories(folder);
  acl_t acl = ::acl_from_text(text);
  EXPECT_NE(acl, nullptr) << text;
  EXPECT_EQ(::acl_set_file(folder.c_str(), type, acl), 0) << folder;
  ::acl_free(acl);
  return folder;
}

fs::path with_mode(const fs::path& folder, mode_t mode) {
  fs::create_directories(folder);
  EXPECT_EQ(::chmod(folder.c_str(), mode), 0) << folder;
  return folder;
}

INSTANTIATE_TEST_SUITE_P(
    , PickAndSetAlike,
    ::testing::Values(
        PickAndSet{"owners_0755", [](const fs::path& r) { return with_mode(r / "games", 0755); }, true},
        PickAndSet{"owners_0700", [](const fs::path& r) { return with_mode(r / "games", 0700); }, true},
        PickAndSet{"missing_below_the_owners",
                   [](const fs::path& r) { return with_mode(r / "games", 0755) / "new"; }, true},
        PickAndSet{"group_of_another_user_may_write",
                   [](const fs::path& r) {
                     const fs::path games = with_mode(r / "games", 0775);
                     EXPECT_EQ(::chown(games.c_str(), ::geteuid(), test::OTHER_UID), 0);
                     return games;
                   },
                   false},
        PickAndSet{"open_to_all", [](const fs::path& r) { return with_mode(r / "games", 0777); }, false},
        PickAndSet{"open_to_all_and_sticky", [](const fs::path& r) { return with_mode(r / "games", 01777); },
                   true},
        PickAndSet{
            "access_list_lets_another_user_write",
            [](const fs::path& r) { return listed(r / "games", "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx"); },
            false},
        PickAndSet{
            "access_list_lets_another_user_read",
            [](const fs::path& r) { return listed(r / "games", "u::rwx,g::r-x,o::r-x,u:65534:r-x,m::r-x"); },
            true},
        // What is made in the folder inherits its default list: the client folder the set makes
        // there would let them write.
        PickAndSet{"default_access_list_lets_another_user_write",
                   [](const fs::path& r) {
                     return listed(r / "games", "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx", ACL_TYPE_DEFAULT);
                   },
                   false},
        PickAndSet{
            "default_access_list_lets_all_write",
            [](const fs::path& r) { return listed(r / "games", "u::rwx,g::r-x,o::rwx", ACL_TYPE_DEFAULT); },
            false},
        PickAndSet{"missing_below_a_default_access_list_that_lets_another_user_write",
                   [](const fs::path& r) {
                     return listed(r / "games", "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx", ACL_TYPE_DEFAULT) /
                            "new";
                   },
                   false},
        PickAndSet{"default_access_list_lets_another_user_read",
                   [](const fs::path& r) {
                     return listed(r / "games", "u::rwx,g::r-x,o::r-x,u:65534:r-x,m::r-x", ACL_TYPE_DEFAULT);
                   },
                   true},
        PickAndSet{"sticky_with_a_default_access_list_that_lets_another_user_write",
                   [](const fs::path& r) {
                     return listed(with_mode(r / "games", 01777), "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx",
                                   ACL_TYPE_DEFAULT);
                   },
                   false},
        PickAndSet{"client_folder_whose_default_access_list_lets_another_user_write",
                   [](const fs::path& r) {
                     return listed(r / "games" / "KAVESK_MP", "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx",
                                   ACL_TYPE_DEFAULT);
                   },
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// The stored client folder's parent sits in a shared folder (sticky, as /tmp is, emptied at boot)
// where another user has made it again: holding their own client folder with a CitizenFX.ini link to
// the player's notes, or a link at the client folder's name to the player's private folder. Every
// command that reads or writes in the client folder, run as a player who is not root, judges the folder
// first and refuses it with the folder text: nothing of the player's is written or removed.
struct RemadeParent {
  const char* name;
  const char* script;  // run as the other user in the shared folder; OWN: the player's private folder
};

class SettingsCommandsOnAWayRemadeByAnotherUser : public ClientFolderCommands,
                                                  public ::testing::WithParamInterface<RemadeParent> {};

TEST_P(SettingsCommandsOnAWayRemadeByAnotherUser, RefuseWithTheFolderTextAndTouchNothing) {
  if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
  const fs::path own = dir / "private";
  install_client(own);
  write_file(own / "CitizenFX.ini", "the player's settings");
  write_file(own / "notes.txt", "the player's notes");
  write_file(own / "data" / "cache" / "letter.txt", "the player's letter");
  write_file(own / "logs" / "diary.log", "the player's diary");
  write_file(dir / "rdr2" / "RDR2.exe", "game");
  const fs::path stored = dir / "shared" / "games" / "KAVESK_MP";
  ASSERT_TRUE(clientenv::save_client_dir(state, platform, stored, true));
  test::give_to_player(dir.path());
  fs::permissions(own, fs::perms::owner_all);
  const fs::path shared = test::shared_sticky_folder(dir / "shared");
  ASSERT_EQ(::chown(shared.c_str(), 0, 0), 0);
  std::string script = GetParam().script;
  for (auto at = script.find("OWN"); at != std::string::npos; at = script.find("OWN"))
    script.replace(at, 3, own.string());
  ASSERT_TRUE(test::as_other_user(shared, script));

  const auto replies = test::as_player([&] {
    Json out = Json::array();
    // The game folder's refusal fails the call as a whole.
    const auto game = call("game_use", {{"dir", (dir / "rdr2").string()}});
    out.push_back(refused(game ? game->dump() : game.error()));
    out.push_back(reply("graphics_set_nv_overlay", {{"enabled", true}}));
    out.push_back(reply("redm_clear_server_cache"));
    return out.dump();
  });

  ASSERT_TRUE(replies);
  for (const auto& answer : Json::parse(*replies)) EXPECT_EQ(answer, refused(NOT_THE_PLAYERS));
  EXPECT_EQ(read_file(own / "notes.txt"), "the player's notes");
  EXPECT_EQ(read_file(own / "CitizenFX.ini"), "the player's settings");
  EXPECT_EQ(read_file(own / "data" / "cache" / "letter.txt"), "the player's letter");
  EXPECT_EQ(read_file(own / "logs" / "diary.log"), "the player's diary");
}

INSTANTIATE_TEST_SUITE_P(
    , SettingsCommandsOnAWayRemadeByAnotherUser,
    ::testing::Values(RemadeParent{"their_client_folder_with_an_ini_link",
                                   "mkdir -p games/KAVESK_MP/citizen && cd games/KAVESK_MP && echo exe > "
                                   "KAVESK_MP.exe && echo {} > components.json && "
                                   "ln -s OWN/notes.txt CitizenFX.ini"},
                      RemadeParent{"their_link_to_the_players_folder",
                                   "mkdir games && ln -s OWN games/KAVESK_MP"}),
    [](const auto& info) { return std::string(info.param.name); });

// A link of the player's inside the client folder leads through a folder another user can change (open
// to all, not sticky), where that user has put their link to the player's private folder. The link is
// followed as the way to the client folder is, one folder at a time and each judged: the command that
// writes the client's settings through it refuses, and nothing of the player's is written.
struct LinkThroughAnOpenFolder {
  const char* name;
  const char* link;  // in the client folder, to the same name below open/theirs
  const char* command;
};

class CommandsThroughALinkOfThePlayers : public ClientFolderCommands,
                                         public ::testing::WithParamInterface<LinkThroughAnOpenFolder> {};

TEST_P(CommandsThroughALinkOfThePlayers, RefuseAndTouchNothingOfThePlayers) {
  if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
  const fs::path client = install_client(dir / "games" / "KAVESK_MP");
  const fs::path own = dir / "private";
  write_file(own / "CitizenFX.ini", "the player's notes");
  const fs::path open = dir / "open";
  fs::create_directories(open);
  fs::create_symlink(open / "theirs" / GetParam().link, client / GetParam().link);
  test::give_to_player(dir.path());
  fs::permissions(own, fs::perms::owner_all);
  test::open_the_way(open / "theirs");
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_TRUE(test::as_other_user(open, "ln -s '" + own.string() + "' theirs"));

  const auto answer = test::as_player([&] {
    const auto replied = call(GetParam().command, {{"enabled", true}});
    return replied ? replied->dump() : replied.error();
  });

  ASSERT_TRUE(answer);
  EXPECT_EQ(Json::parse(*answer)["ok"], false) << *answer;
  EXPECT_EQ(read_file(own / "CitizenFX.ini"), "the player's notes");
}

INSTANTIATE_TEST_SUITE_P(, CommandsThroughALinkOfThePlayers,
                         ::testing::Values(LinkThroughAnOpenFolder{"settings_file", "CitizenFX.ini",
                                                                   "graphics_set_nv_overlay"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The player's own folder passes wherever its group may write, as long as that group is the
// player's own (what a umask of 002 makes); the folder a set makes is the player's, 0755, whatever
// the umask would let through.
TEST_F(ClientFolderCommands, ThePlayersOwnFolderPassesAndASetMakesItThePlayers0755) {
  const fs::path group_writable = dir / "group" / "KAVESK_MP";
  fs::create_directories(group_writable);
  ASSERT_EQ(::chmod(group_writable.c_str(), 0775), 0);
  ASSERT_EQ(::chown(group_writable.c_str(), ::geteuid(), ::getegid()), 0);
  shell.queue_dialog_answer(group_writable.parent_path());
  EXPECT_EQ(reply("client_pick_dir")["ok"], true);
  EXPECT_EQ(reply("client_set_dir", {{"dir", group_writable.string()}}), (Json{{"ok", true}}));

  const fs::path made = dir / "made" / "KAVESK_MP";
  const mode_t umask_before = ::umask(0);
  const auto answer = reply("client_set_dir", {{"dir", made.string()}});
  ::umask(umask_before);
  EXPECT_EQ(answer, (Json{{"ok", true}}));
  struct stat info {};
  ASSERT_EQ(::stat(made.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(clientenv::current_client_dir(platform), made);
}

// --- client_move

TEST_F(ClientFolderCommands, MovingWithinAVolumeIsOneRenameThatKeepsTheBuild) {
  const fs::path from = install_client(dir / "a" / "KAVESK_MP");
  const fs::path to = dir / "b" / "KAVESK_MP";
  fs::create_directories(to);  // an empty target gives way

  EXPECT_EQ(reply("client_move", {{"dir", to.string()}}), (Json{{"cleaned", true}, {"ok", true}}));
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(read_file(to / "citizen" / "ui.zip"), "ui");
  EXPECT_EQ(clientenv::current_client_dir(platform), to);
  EXPECT_EQ(recorded_build(), 9u);
  EXPECT_THAT(events("client:move:progress"), ElementsAre(100));
}

TEST_F(ClientFolderCommands, MovingToAnotherVolumeCopiesWithRisingPercents) {
  const fs::path from = install_client(dir / "KAVESK_MP");
  write_file(from / "citizen" / "big.rpf", std::string(3 << 20, 'b'));
  const OtherVolumeFolder other(dir);
  const fs::path& other_volume = other.path;
  const fs::path to = other_volume / "KAVESK_MP";
  // Copies that earlier moves left behind: folders the launcher made, marked as its own.
  fs::create_directories(other_volume);
  for (const auto* inside : {"KAVESK_MP.exe", "citizen/ui.zip"}) {
    auto parent = open_folder(other_volume);
    auto leftover =
        parent ? make_own_folder_at(parent->get(), "KAVESK_MP.moving-") : std::unexpected(parent.error());
    ASSERT_TRUE(leftover);
    write_file(other_volume / leftover->name / inside, "half");
  }

  EXPECT_EQ(reply("client_move", {{"dir", to.string()}}), (Json{{"cleaned", true}, {"ok", true}}));
  EXPECT_FALSE(fs::exists(from));
  EXPECT_FALSE(fs::exists(other_volume / "KAVESK_MP.moving"));
  EXPECT_THAT(names_in(other_volume), ElementsAre("KAVESK_MP"));
  EXPECT_EQ(read_file(to / "citizen" / "big.rpf").size(), 3u << 20);
  EXPECT_EQ(read_file(to / "KAVESK_MP.exe"), "exe");
  EXPECT_EQ(clientenv::current_client_dir(platform), to);
  const auto percents = events("client:move:progress");
  ASSERT_GE(percents.size(), 2u);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.back(), 100);
}

// A move cut short right after its copy took the target's name leaves the copy there, still marked
// as the launcher's own: moving there again takes its place. The new client folder bears no mark.
TEST_F(ClientFolderCommands, ACopyLeftMarkedAtTheTargetByACutMoveGivesWayToTheNextMove) {
  install_client(dir / "KAVESK_MP");
  const OtherVolumeFolder other(dir);
  fs::create_directories(other.path);
  const fs::path to = other.path / "KAVESK_MP";
  {
    auto parent = open_folder(other.path);
    ASSERT_TRUE(parent);
    auto cut = make_own_folder_at(parent->get(), "KAVESK_MP.moving-");
    ASSERT_TRUE(cut);
    write_file(other.path / cut->name / "KAVESK_MP.exe", "half a copy");
    fs::rename(other.path / cut->name, to);
  }

  EXPECT_EQ(reply("client_move", {{"dir", to.string()}}), (Json{{"cleaned", true}, {"ok", true}}));
  EXPECT_EQ(read_file(to / "KAVESK_MP.exe"), "exe");
  EXPECT_FALSE(fs::exists(to / std::string(OWN_FOLDER_MARK)));
  EXPECT_THAT(names_in(other.path), ElementsAre("KAVESK_MP"));
  EXPECT_EQ(clientenv::current_client_dir(platform), to);
}

// Another user of a shared parent folder puts a link at the name the copy would use, pointing at a
// folder of the player's, while the move checks the space: the move writes nothing through it, and the
// new client folder is the copy, never the link.
TEST_F(ClientFolderCommands, AMoveNeverWritesThroughOrBecomesALinkPutBesideTheTarget) {
  install_client(dir / "KAVESK_MP");
  write_file(dir / "own" / "KAVESK_MP.exe", "the player's own");
  const OtherVolumeFolder other(dir);
  fs::create_directories(other.path);
  const fs::path to = other.path / "KAVESK_MP";
  platform.on_free_space = [&](const fs::path&) {
    std::error_code ignored;
    for (const auto& name : names_in(other.path)) {
      if (name.starts_with("KAVESK_MP.moving")) fs::remove_all(other.path / name, ignored);
    }
    fs::create_directory_symlink(dir / "own", other.path / "KAVESK_MP.moving", ignored);
  };

  EXPECT_EQ(reply("client_move", {{"dir", to.string()}}), (Json{{"cleaned", true}, {"ok", true}}));
  EXPECT_EQ(read_file(dir / "own" / "KAVESK_MP.exe"), "the player's own");
  ASSERT_FALSE(fs::is_symlink(to));
  EXPECT_EQ(read_file(to / "KAVESK_MP.exe"), "exe");
  EXPECT_EQ(clientenv::current_client_dir(platform), to);
}

TEST_F(ClientFolderCommands, MovingCopiesLinksAsLinksNeverWhatTheyPointAt) {
  const fs::path from = install_client(dir / "KAVESK_MP");
  write_file(dir / "private" / "secret.txt", "secret");
  fs::create_directory_symlink(dir / "private", from / "citizen" / "outside");
  fs::create_symlink("ui.zip", from / "citizen" / "ui-link");
  const OtherVolumeFolder other(dir);
  const fs::path& other_volume = other.path;
  const fs::path to = other_volume / "KAVESK_MP";

  EXPECT_EQ(reply("client_move", {{"dir", to.string()}}), (Json{{"cleaned", true}, {"ok", true}}));
  ASSERT_TRUE(fs::is_symlink(to / "citizen" / "outside"));
  EXPECT_EQ(fs::read_symlink(to / "citizen" / "outside"), dir / "private");
  ASSERT_TRUE(fs::is_symlink(to / "citizen" / "ui-link"));
  EXPECT_EQ(fs::read_symlink(to / "citizen" / "ui-link"), "ui.zip");
  // The old folder's removal takes the link, not the folder it points at.
  EXPECT_EQ(read_file(dir / "private" / "secret.txt"), "secret");
}

// A pipe holds no data and is not carried: the old folder keeps it, and only it, and the reply says
// the old folder is still there.
TEST_F(ClientFolderCommands, MovingToAnotherVolumeKeepsTheOldFolderWithWhatItLeftOut) {
  const fs::path from = install_client(dir / "KAVESK_MP");
  ASSERT_EQ(::mkfifo((from / "citizen" / "pipe").c_str(), 0600), 0);
  const OtherVolumeFolder other(dir);
  const fs::path to = other.path / "KAVESK_MP";

  EXPECT_EQ(reply("client_move", {{"dir", to.string()}}), (Json{{"cleaned", false}, {"ok", true}}));
  EXPECT_EQ(clientenv::current_client_dir(platform), to);
  EXPECT_EQ(read_file(to / "citizen" / "ui.zip"), "ui");
  EXPECT_FALSE(fs::exists(fs::symlink_status(to / "citizen" / "pipe")));
  EXPECT_THAT(names_in(from), ElementsAre("citizen"));
  EXPECT_THAT(names_in(from / "citizen"), ElementsAre("pipe"));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(from / "citizen" / "pipe")));
}

struct MoveRefusal {
  const char* name;
  std::function<fs::path(const fs::path& client, const fs::path& root)> target;
  std::string text;
};

class ClientMoveRefusals : public ClientFolderCommands, public ::testing::WithParamInterface<MoveRefusal> {};

TEST_P(ClientMoveRefusals, LeaveTheClientAndTheSettingsAlone) {
  const fs::path client = install_client(dir / "games" / "KAVESK_MP");
  const auto before = settings_snapshot(state);
  EXPECT_EQ(reply("client_move", {{"dir", GetParam().target(client, dir.path()).string()}}),
            refused(GetParam().text));
  EXPECT_EQ(read_file(client / "KAVESK_MP.exe"), "exe");
  EXPECT_EQ(settings_snapshot(state), before);
}

INSTANTIATE_TEST_SUITE_P(
    , ClientMoveRefusals,
    ::testing::Values(MoveRefusal{"same", [](const fs::path& c, const fs::path&) { return c; },
                                  "KAVESK_MP уже находится в этой папке"},
                      MoveRefusal{"inside", [](const fs::path& c, const fs::path&) { return c / "sub"; },
                                  "Новая папка не может находиться внутри текущей и наоборот"},
                      MoveRefusal{"around",
                                  [](const fs::path& c, const fs::path&) { return c.parent_path(); },
                                  "Папка KAVESK_MP здесь уже занята другими файлами. Выберите другую"},
                      MoveRefusal{"occupied",
                                  [](const fs::path&, const fs::path& root) {
                                    write_file(root / "taken" / "CitizenFX.ini", "");
                                    return root / "taken";
                                  },
                                  "Папка KAVESK_MP здесь уже занята. Выберите другую"},
                      MoveRefusal{"relative",
                                  [](const fs::path&, const fs::path&) { return fs::path("KAVESK_MP"); },
                                  "Выберите папку на локальном диске"}),
    [](const auto& info) { return std::string(info.param.name); });

// The client folder the settings name is gone, alone or with the folder above it: the move says there
// is no client, and makes nothing on the way to its target.
TEST_F(ClientFolderCommands, MovingAMissingClientSaysItIsNotFoundAndMakesNothing) {
  fs::create_directories(dir / "games");
  for (const auto& gone : {dir / "games" / "KAVESK_MP", dir / "gone" / "KAVESK_MP"}) {
    ASSERT_TRUE(clientenv::save_client_dir(state, platform, gone, true));
    const fs::path to = dir / "b" / "KAVESK_MP";

    EXPECT_EQ(reply("client_move", {{"dir", to.string()}}), refused("Клиент KAVESK_MP не найден")) << gone;
    EXPECT_FALSE(fs::exists(dir / "b"));
    EXPECT_EQ(clientenv::current_client_dir(platform), gone);
  }
}

TEST_F(ClientFolderCommands, MovingIsRefusedWhileALaunchRunsOrTheGateIsHeld) {
  install_client(dir / "KAVESK_MP");
  auto permit = app.client_install_gate.try_acquire();
  EXPECT_EQ(reply("client_move", {{"dir", (dir / "b").string()}}),
            refused("Дождитесь окончания установки или обновления"));
  const auto launch = state.active_launch.claim();
  EXPECT_EQ(reply("client_move", {{"dir", (dir / "b").string()}}),
            refused("Дождитесь запуска игры или отмените его"));
}

// --- a move that a page loaded in a dead page's place takes over

// The target's line on the move's sheet gives its free space; a page that takes the move over reads
// the move as it started, and must find the same figure as the folder's pick gave.
TEST_F(ClientFolderCommands, AMoveTakenOverKnowsItsTargetsFreeSpaceAsThePickGaveIt) {
  install_client(dir / "KAVESK_MP");
  fs::create_directories(dir / "Games");
  platform.free_bytes = 2ull << 30;
  shell.queue_dialog_answer(dir / "Games");
  const Json picked = reply("client_pick_dir");
  const Json target = picked["dir"];

  EXPECT_EQ(reply("client_move", {{"dir", target}}), (Json{{"cleaned", true}, {"ok", true}}));
  const auto ends = events("work:ended");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["work"], "clientMove");
  EXPECT_EQ(ends[0]["args"], (Json{{"dir", target}, {"free", picked["free"]}}));
}

// An end can reach a page whose process dies before the player sees it: the page that loads next
// reads it in its first state, until a page says it has shown it.
TEST_F(ClientFolderCommands, AnEndNoPageHasTakenIsInTheNextPagesStateUntilOneTakesIt) {
  install_client(dir / "KAVESK_MP");
  const fs::path to = dir / "b" / "KAVESK_MP";
  EXPECT_EQ(reply("client_move", {{"dir", to.string()}}), (Json{{"cleaned", true}, {"ok", true}}));
  ASSERT_EQ(events("work:ended").size(), 1u);
  const Json end = events("work:ended")[0];

  shell.end_page();
  const Json first = reply("app_get_state");
  ASSERT_TRUE(first.contains("ended")) << first;
  EXPECT_EQ(first["running"], Json::array());
  EXPECT_EQ(first["ended"], Json::array({end}));
  EXPECT_EQ(end["reply"], (Json{{"cleaned", true}, {"ok", true}}));

  EXPECT_EQ(reply("work_taken", {{"id", end["id"].get<std::uint64_t>() + 1}}), Json(nullptr));
  EXPECT_EQ(reply("app_get_state")["ended"], Json::array({end}));
  EXPECT_EQ(reply("work_taken", {{"id", end["id"]}}), Json(nullptr));
  EXPECT_EQ(reply("app_get_state")["ended"], Json::array());
}

// --- validation

struct ValidationCase {
  const char* name;
  std::function<fs::path(const fs::path& root)> make;
  std::optional<std::string> text;
};

class ClientFolderValidation : public ::testing::TestWithParam<ValidationCase> {
 protected:
  test::TempDir dir_;
  platform::FakePlatform platform_{dir_.path()};
};

TEST_P(ClientFolderValidation, GivesTheRightText) {
  const auto result = mpclient::validate_client_folder(platform_, GetParam().make(dir_.path()),
                                                       mpclient::ClientFolderComes::moved);
  if (GetParam().text)
    EXPECT_EQ(result, fail(*GetParam().text));
  else
    EXPECT_TRUE(result) << result.error();
}

// A path of exactly `units` UTF-16 units below the root, ending in Cyrillic letters.
fs::path path_of_length(const fs::path& root, std::size_t units) {
  const std::size_t base = root.string().size() + 1;
  return root / std::string(units - base - 2, 'a').append("яя");
}

INSTANTIATE_TEST_SUITE_P(
    , ClientFolderValidation,
    ::testing::Values(
        ValidationCase{"missing_folder", [](const fs::path& r) { return r / "KAVESK_MP"; }, std::nullopt},
        ValidationCase{"empty_folder",
                       [](const fs::path& r) {
                         fs::create_directories(r / "e");
                         return r / "e";
                       },
                       std::nullopt},
        ValidationCase{"only_data",
                       [](const fs::path& r) {
                         fs::create_directories(r / "d" / "data");
                         return r / "d";
                       },
                       std::nullopt},
        ValidationCase{"unrelated_file",
                       [](const fs::path& r) {
                         write_file(r / "u" / "notes.txt", "");
                         return r / "u";
                       },
                       "Папка KAVESK_MP здесь уже занята другими файлами. Выберите другую"},
        ValidationCase{"deep_in_game",
                       [](const fs::path& r) {
                         write_file(r / "RDR2.exe", "");
                         return r / "a" / "b" / "c";
                       },
                       "Нельзя устанавливать KAVESK_MP в папку Red Dead Redemption 2"},
        ValidationCase{"length_120", [](const fs::path& r) { return path_of_length(r, 120); }, std::nullopt},
        ValidationCase{"length_121", [](const fs::path& r) { return path_of_length(r, 121); },
                       "Слишком длинный путь. Выберите папку ближе к корню диска"},
        ValidationCase{"root", [](const fs::path&) { return fs::path("/"); },
                       "Папка KAVESK_MP здесь уже занята другими файлами. Выберите другую"}),
    [](const auto& info) { return std::string(info.param.name); });

// A mounted volume's root is to a client folder what a drive root is: nothing can be put beside it
// on the same volume. Below it, the walk up for the game's folder ends at the mount point.
TEST(ClientFolderOnAMountedVolume, TheMountPointIsARootAndItsFoldersAreOrdinary) {
  test::TempDir dir;
  platform::FakePlatform platform{dir.path()};
  const test::PrivateTmpfs volume(dir / "games" / "volume");
  if (volume.unavailable()) GTEST_SKIP() << *volume.unavailable();
  write_file(dir / "games" / "RDR2.exe", "MZ");

  EXPECT_EQ(mpclient::validate_client_folder(platform, volume.path(), mpclient::ClientFolderComes::moved),
            fail("Диск недоступен"));
  EXPECT_TRUE(mpclient::validate_client_folder(platform, volume.path() / "KAVESK_MP",
                                               mpclient::ClientFolderComes::moved));
  EXPECT_TRUE(mpclient::validate_client_folder(platform, volume.path() / "KAVESK_MP" / "",
                                               mpclient::ClientFolderComes::moved));
  fs::create_directory_symlink(volume.path(), dir / "link");
  EXPECT_EQ(mpclient::validate_client_folder(platform, dir / "link", mpclient::ClientFolderComes::moved),
            fail("Диск недоступен"));
  write_file(volume.path() / "notes.txt", "");
  EXPECT_EQ(mpclient::validate_client_folder(platform, volume.path(), mpclient::ClientFolderComes::moved),
            fail("Папка KAVESK_MP здесь уже занята другими файлами. Выберите другую"));
  // Above the mount point the game's folder still counts.
  EXPECT_EQ(mpclient::validate_client_folder(platform, dir / "games" / "KAVESK_MP",
                                             mpclient::ClientFolderComes::moved),
            fail("Нельзя устанавливать KAVESK_MP в папку Red Dead Redemption 2"));
}

}  // namespace
}  // namespace kavesk::commands
