// The five game commands through the dispatcher, with dialog answers queued on the headless shell.

#include <gtest/gtest.h>

#include "clientenv/folders.hpp"
#include "clientenv/ini.hpp"
#include "core/settings.hpp"
#include "game/download_target.hpp"
#include "game/game_files.hpp"
#include "support/app_fixture.hpp"

namespace kavesk::game {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::write_file;

class GameCommands : public test::AppFixture {
 protected:
  // Points the client folder into the test's directory, so game_use writes CitizenFX.ini there for
  // the test to read back; the destructor clears it again.
  GameCommands() { clientenv::store_client_dir(dir / "client"); }
  ~GameCommands() override { clientenv::store_client_dir(std::nullopt); }

  fs::path make_game(std::string_view name) {
    const fs::path folder = dir / name;
    // A folder counts as a game copy once it holds RDR2.exe; the content is not what these tests
    // check.
    write_file(folder / "RDR2.exe", "MZ");
    return folder;
  }
  json reply(std::string_view name, const json& args = json::object()) {
    // A failing call is reported through EXPECT and gives a null json, so the comparison that
    // follows fails instead of dereferencing an error.
    auto result = call(name, args);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : json();
  }
};

TEST_F(GameCommands, DetectListsTheFolderInUseAndTheDownloadSize) {
  const fs::path game = make_game("game");
  ASSERT_TRUE(call("game_use", {{"dir", game.string()}}));
  // downloadBytes is computed from the same parsed manifest the command reads, so the test does
  // not depend on the manifest's sizes.
  EXPECT_EQ(reply("game_detect"),
            (json{{"copies", json::array({{{"active", true}, {"path", game.string()}, {"s3", false}}})},
                  {"downloadBytes", download_bytes(parse_game_manifest())},
                  {"ok", true}}));
}

TEST_F(GameCommands, UseWritesTheClientConfigurationAndPutsTheFolderFirst) {
  const fs::path first = make_game("first");
  const fs::path second = make_game("second");
  EXPECT_EQ(reply("game_use", {{"dir", first.string()}}), (json{{"gamePath", first.string()}, {"ok", true}}));
  // The trailing slash is kept as given, both in IVPath and in gameDirs.
  EXPECT_EQ(reply("game_use", {{"dir", second.string() + "/"}})["ok"], true);
  EXPECT_EQ(clientenv::read_ini_value(dir / "client" / "CitizenFX.ini", "IVPath"), second.string() + "/");
  EXPECT_EQ(reply("game_use", {{"dir", first.string()}})["ok"], true);
  // Using first again moves it back to the front without a second entry: first, second, first
  // gives {first, second/}.
  EXPECT_EQ(settings_snapshot(state).gameDirs, (std::vector<fs::path>{first, second.string() + "/"}));
}

TEST_F(GameCommands, UseRefusesAFolderWithoutTheGameAndWhileALaunchRuns) {
  auto refused = call("game_use", {{"dir", (dir / "empty").string()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "В этой папке нет RDR2.exe");
  // launch keeps the claim for the rest of the test, so the next game_use sees a running launch.
  const auto launch = state.active_launch.claim();
  refused = call("game_use", {{"dir", make_game("game").string()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Закройте игру, чтобы сменить её расположение");
  // Neither refusal stored anything in the settings.
  EXPECT_TRUE(settings_snapshot(state).gameDirs.empty());
  EXPECT_FALSE(call("game_use"));  // no `dir`: argument error
}

TEST_F(GameCommands, LocateTakesTheExecutableInAnyLetterCase) {
  const fs::path game = dir / "game";
  write_file(game / "RDR2.EXE", "MZ");
  write_file(game / "rdr2.exe.bak", "MZ");
  shell.queue_dialog_answer(std::nullopt);
  // A cancelled dialog is a successful call whose reply has ok false, not a call error.
  EXPECT_EQ(reply("game_locate"), (json{{"canceled", true}, {"ok", false}}));
  shell.queue_dialog_answer(game / "rdr2.exe.bak");
  // A file with another name, or a folder, is answered in the reply's error field, while a folder
  // without RDR2.exe fails the call itself.
  EXPECT_EQ(reply("game_locate")["error"], "Выберите RDR2.exe в папке Red Dead Redemption 2");
  shell.queue_dialog_answer(game);
  EXPECT_EQ(reply("game_locate")["error"], "Выберите RDR2.exe в папке Red Dead Redemption 2");
  // Linux names are case-sensitive: RDR2.EXE is accepted by the dialog but is no RDR2.exe folder.
  shell.queue_dialog_answer(game / "RDR2.EXE");
  auto located = call("game_locate");
  ASSERT_FALSE(located);
  EXPECT_EQ(located.error(), "В этой папке нет RDR2.exe");
  write_file(game / "RDR2.exe", "MZ");
  shell.queue_dialog_answer(game / "RDR2.exe");
  // gamePath is the folder that holds the executable, not the executable itself.
  EXPECT_EQ(reply("game_locate"), (json{{"gamePath", game.string()}, {"ok", true}}));
}

TEST_F(GameCommands, PickDownloadDirPlansTheGameFolder) {
  shell.queue_dialog_answer(std::nullopt);
  EXPECT_EQ(reply("game_pick_download_dir"), (json{{"canceled", true}, {"ok", false}}));
  fs::create_directories(dir / "Games");
  shell.queue_dialog_answer(dir / "Games");
  // The chosen folder is only planned: the reply names RedDeadRedemption2 inside it, and nothing
  // is created.
  EXPECT_EQ(reply("game_pick_download_dir"),
            (json{{"dir", (dir / "Games" / "RedDeadRedemption2").string()}, {"ok", true}}));
  fs::create_directories(dir / "Games" / "RedDeadRedemption2");
  shell.queue_dialog_answer(dir / "Games");
  // A game folder already there makes the same pick an error.
  EXPECT_EQ(reply("game_pick_download_dir")["error"],
            "В этом месте уже есть папка игры. Выберите другую папку для загрузки");
}

TEST_F(GameCommands, DownloadOfAFinishedFolderRepliesWithoutNetwork) {
  // Every listed file at its size (sparse, so the placeholder list's sizes cost no disk).
  const fs::path target = dir / "RedDeadRedemption2";
  for (const auto& o : parse_game_manifest()) {
    // resize_file on an empty file makes it sparse at the listed size.
    write_file(target / o.path, "");
    fs::resize_file(target / o.path, o.size);
  }
  // The marker holding the manifest's token, together with files at their sizes, is what marks the
  // folder as finished here.
  write_file(target / DOWNLOAD_MARKER_NAME, game_manifest_token());
  EXPECT_EQ(reply("game_download", {{"dir", target.string()}}),
            (json{{"gamePath", target.string()}, {"ok", true}}));
  EXPECT_EQ(settings_snapshot(state).gameDirs, std::vector<fs::path>{target});
  EXPECT_TRUE(events("game:download:progress").empty());
  // Without dir the call fails as an argument error.
  EXPECT_FALSE(call("game_download"));
}

TEST_F(GameCommands, DownloadRefusesAnUnavailableFolder) {
  // The parent folder does not exist; the refusal is a reply with zero counts and paused false,
  // not a call error.
  EXPECT_EQ(reply("game_download", {{"dir", (dir / "nowhere" / "RedDeadRedemption2").string()}}),
            (json{{"downloaded", 0},
                  {"error", "Выберите доступную папку для установки игры"},
                  {"ok", false},
                  {"paused", false},
                  {"total", 0}}));
}

}  // namespace
}  // namespace kavesk::game
