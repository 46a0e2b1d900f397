/*
 * Checks where the client folder is taken from and how a folder is judged to hold a client or the
 * game, using paths in a temporary folder reached through a fake platform. The chosen client
 * folder is process-wide, so the fixture clears it before and after each test. Also covered are
 * the game path kept in the client's CitizenFX.ini, free space, and a settings save that publishes
 * a new folder only once its write succeeds.
 */
#include "clientenv/folders.hpp"

#include <gtest/gtest.h>

#include "clientenv/ini.hpp"
#include "core/settings.hpp"
#include "platform/fake/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace kavesk::clientenv {
namespace {

using test::TempDir;
using test::write_file;

// Each test starts and ends with no chosen client folder: it is process-wide.
class ClientFolders : public testing::Test {
 protected:
  ClientFolders() : platform(dir.path()) { store_client_dir(std::nullopt); }
  ~ClientFolders() override { store_client_dir(std::nullopt); }

  TempDir dir;
  platform::FakePlatform platform;
};

TEST_F(ClientFolders, CurrentFolderIsTheDefaultUntilOneIsStoredAndAgainAfterAnEmptyOne) {
  EXPECT_EQ(current_client_dir(platform), platform.local / "KAVESK_MP");
  store_client_dir(dir / "mine");
  EXPECT_EQ(current_client_dir(platform), dir / "mine");
  // An empty path counts as no choice: the default under local comes back and
  // configured_client_dir reports none.
  store_client_dir(fs::path());
  EXPECT_EQ(current_client_dir(platform), platform.local / "KAVESK_MP");
  EXPECT_FALSE(configured_client_dir());
}

struct MarkerCase {
  std::string name;
  bool as_folder;
};
class ClientMarkers : public ClientFolders, public testing::WithParamInterface<MarkerCase> {};

// Any one marker name, even the program's name taken by a folder, makes a client present but not
// complete.
TEST_P(ClientMarkers, AnyOneMarkerOfAnyKindMeansAClient) {
  const fs::path client = dir / "client";
  fs::create_directories(client);
  EXPECT_FALSE(folder_has_client(client));
  if (GetParam().as_folder)
    fs::create_directories(client / GetParam().name);
  else
    write_file(client / GetParam().name, "");
  EXPECT_TRUE(folder_has_client(client));
  EXPECT_FALSE(folder_has_complete_client(client));
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientMarkers,
                         testing::Values(MarkerCase{"KAVESK_MP.exe", false},
                                         MarkerCase{"KAVESK_MP.exe", true},
                                         MarkerCase{"components.json", false},
                                         MarkerCase{"CoreRT.dll", false}, MarkerCase{"citizen", true}));

TEST_F(ClientFolders, ExecutableMustBeARegularFileAndACompleteClientNeedsAllThreeMarkers) {
  const fs::path client = dir / "client";
  store_client_dir(client);
  fs::create_directories(client / "KAVESK_MP.exe");
  EXPECT_TRUE(client_present(platform));
  // A folder under the program's name still counts as present, but gives no program path until a
  // regular file holds that name.
  EXPECT_FALSE(client_exe_path(platform));
  fs::remove(client / "KAVESK_MP.exe");
  write_file(client / "KAVESK_MP.exe", "MZ");
  EXPECT_EQ(client_exe_path(platform), client / "KAVESK_MP.exe");
  EXPECT_EQ(client_data_dir(*client_exe_path(platform)), client / "data");
  EXPECT_EQ(client_logs_dir(*client_exe_path(platform)), client / "logs");
  write_file(client / "components.json", "{}");
  // The program and components.json are not enough; adding the citizen folder completes the three
  // markers.
  EXPECT_FALSE(folder_has_complete_client(client));
  fs::create_directories(client / "citizen");
  EXPECT_TRUE(folder_has_complete_client(client));
}

TEST_F(ClientFolders, GameFolderNeedsAnRdr2FileAndAShortAbsolutePath) {
  const fs::path game = dir / "game";
  fs::create_directories(game / "RDR2.exe");
  EXPECT_FALSE(is_game_dir(game));  // a folder of that name is no game
  fs::remove(game / "RDR2.exe");
  write_file(game / "RDR2.exe", "MZ");
  EXPECT_TRUE(is_game_dir(game));
  EXPECT_FALSE(is_game_dir(fs::relative(game, fs::current_path())));
  // The limit falls at 254 characters: a slash and 253 letters pass, and one more letter fails.
  EXPECT_FALSE(is_short_absolute_path("/" + std::string(254, 'a')));
  EXPECT_TRUE(is_short_absolute_path("/" + std::string(253, 'a')));
}

TEST_F(ClientFolders, GamePathComesFromTheCurrentClientsIniAndAnEmptyValueIsNone) {
  const fs::path client = dir / "client";
  store_client_dir(client);
  EXPECT_FALSE(read_game_path(platform));
  ASSERT_TRUE(write_ini_value(client / "CitizenFX.ini", "IVPath", "/games/Red Dead Redemption 2"));
  EXPECT_EQ(read_game_path(platform), fs::path("/games/Red Dead Redemption 2"));
  // An empty IVPath makes the game path none again rather than an empty path.
  ASSERT_TRUE(write_ini_value(client / "CitizenFX.ini", "IVPath", ""));
  EXPECT_FALSE(read_game_path(platform));
}

TEST_F(ClientFolders, NearestExistingAncestorAndFreeSpace) {
  fs::create_directories(dir / "a");
  write_file(dir / "a" / "file", "x");
  EXPECT_EQ(nearest_existing_ancestor(dir / "a"), dir / "a");
  EXPECT_EQ(nearest_existing_ancestor(dir / "a" / "b" / "c"), dir / "a");
  // A file is passed over like a missing name, and a relative path has no ancestor at all.
  EXPECT_EQ(nearest_existing_ancestor(dir / "a" / "file" / "x"), dir / "a");  // a file is no folder
  EXPECT_FALSE(nearest_existing_ancestor("relative/missing"));
  platform.free_bytes = 12345;
  EXPECT_EQ(free_space(platform, dir / "a" / "b"), 12345u);
  EXPECT_FALSE(free_space(platform, "relative/missing"));
  EXPECT_FALSE(path_root_missing(dir / "gone" / "KAVESK_MP"));
}

TEST_F(ClientFolders, SavingTheClientFolderWritesSettingsThenPublishesIt) {
  LauncherSettings start;
  start.clientBuild = 7;
  AppState state(start);
  // Passing true keeps the stored build; passing false resets it to 0, and load_settings reads the
  // new folder back from disk.
  ASSERT_TRUE(save_client_dir(state, platform, dir / "kept", true));
  EXPECT_EQ(current_client_dir(platform), dir / "kept");
  EXPECT_EQ(settings_snapshot(state).clientBuild, 7u);
  ASSERT_TRUE(save_client_dir(state, platform, dir / "other", false));
  EXPECT_EQ(settings_snapshot(state).clientBuild, 0u);
  EXPECT_EQ(load_settings(platform).clientDir, dir / "other");

  // config.json cannot be written (its folder's place is taken by a file): nothing changes.
  platform.roaming = dir / "blocked";
  // A file standing in place of the roaming folder blocks config.json, so the save fails with the
  // settings error prefix, and both the current folder and the snapshot stay at the last saved
  // folder.
  write_file(platform.roaming, "");
  const auto failed = save_client_dir(state, platform, dir / "third", false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Не удалось сохранить настройки: ")) << failed.error();
  EXPECT_EQ(current_client_dir(platform), dir / "other");
  EXPECT_EQ(settings_snapshot(state).clientDir, dir / "other");
}

}  // namespace
}  // namespace kavesk::clientenv
