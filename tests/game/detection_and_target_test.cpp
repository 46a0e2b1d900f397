// Finding installed copies and planning the download target, on folders made by the test.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "clientenv/folders.hpp"
#include "clientenv/ini.hpp"
#include "game/detection.hpp"
#include "game/download_target.hpp"
#include "game/game_files.hpp"
#include "platform/fake/fake_platform.hpp"
#include "support/private_mount.hpp"
#include "support/temp_dir.hpp"

namespace kavesk::game {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// TOKEN is 64 characters long: 60 'a' followed by "bcde". The work-folder name uses its first 12
// characters, "aaaaaaaaaaaa", and a marker file must hold exactly these 64 bytes.
const std::string TOKEN = std::string(60, 'a') + "bcde";

// Passing with_data as false leaves a folder that has only the executable. The first detection
// test expects such a folder to be dropped when it comes from a manifest, yet kept when it is
// saved and holds a marker.
void make_game(const fs::path& folder, bool with_data = true) {
  write_file(folder / "RDR2.exe", "MZ");
  if (with_data) write_file(folder / "common_0.rpf", "RPF");
}

class Detection : public testing::Test {
 protected:
  // Every search is pointed inside the temporary folder: the client folder, HOME, and the
  // ProgramData root that the manifests and the title list sit under.
  Detection() {
    clientenv::store_client_dir(dir / "client");
    platform.environment["HOME"] = (dir / "home").string();
    platform.program_data = dir / "ProgramData";
  }
  // store_client_dir sets state that outlives the fixture, so it is cleared here to keep later
  // tests from seeing this folder.
  ~Detection() override { clientenv::store_client_dir(std::nullopt); }

  void set_game_path(const fs::path& folder) {
    fs::create_directories(dir / "client");
    // The folder written as IVPath is the one the expected copies flag as active, the first bool
    // of GameCopy.
    ASSERT_TRUE(clientenv::write_ini_value(dir / "client" / "CitizenFX.ini", "IVPath", folder.string()));
  }
  std::vector<GameCopy> detect(const std::vector<fs::path>& saved = {}) {
    // With no title-list key, the encrypted title list is not part of detection in these tests.
    return detect_game_copies(platform, saved, std::nullopt);
  }

  test::TempDir dir;
  platform::FakePlatform platform{dir.path()};
};

TEST_F(Detection, FindsSteamLibrariesEpicManifestsAndSavedFoldersEachOnce) {
  const fs::path steam = dir / "home" / ".local" / "share" / "Steam";
  fs::create_directories(dir / "home" / ".steam");
  fs::create_directories(steam / "steamapps");
  // The symlink makes the same library root reachable by two paths. The library file lists that
  // root again, yet each copy must still appear once.
  fs::create_symlink(steam, dir / "home" / ".steam" / "steam");
  const fs::path library = dir / "lib2";
  // The library file lists the root again, and a second library with doubled backslashes kept.
  write_file(steam / "steamapps" / "libraryfolders.vdf",
             "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() +
                 "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + library.string() + "/\"\n\t}\n}\n");
  const fs::path steam_game = steam / "steamapps" / "common" / "Red Dead Redemption 2";
  const fs::path library_game = library / "steamapps" / "common" / "Red Dead Redemption 2";
  make_game(steam_game);
  make_game(library_game);
  const fs::path epic_game = dir / "Epic Games" / "RDR2";
  make_game(epic_game);
  const fs::path manifests = dir / "ProgramData" / "Epic" / "EpicGamesLauncher" / "Data" / "Manifests";
  // The path here ends in "/ ", while the expected copy has neither the slash nor the space. The
  // manifest's upper-case .ITEM extension is still read.
  write_file(manifests / "A.ITEM", R"({"InstallLocation": ")" + epic_game.string() + R"(/ "})");
  write_file(manifests / "broken.item", "{");
  write_file(manifests / "other.txt", R"({"InstallLocation": "/nowhere"})");
  const fs::path no_data = dir / "exe-only";
  make_game(no_data, false);
  // This manifest points at a folder with only the executable, and the expected list leaves it
  // out.
  write_file(manifests / "B.item", R"({"InstallLocation": ")" + no_data.string() + R"("})");
  const fs::path saved = dir / "saved";
  make_game(saved, false);
  // A marker of 64 characters gives the saved folder its second flag, even without the data file.
  write_file(saved / DOWNLOAD_MARKER_NAME, std::string(64, 'F'));
  set_game_path(library_game);

  // The missing folder "gone" is dropped. The library copy, saved here with a trailing slash, is
  // reported once and spelled as it was saved.
  const auto copies = detect({saved, dir / "gone", steam_game.string() + "/"});
  // The order is: the active copy, then saved folders in the order given, then the ones found by
  // searching.
  EXPECT_EQ(copies, (std::vector<GameCopy>{{library_game.string(), true, false},
                                           {saved.string(), false, true},
                                           {steam_game.string() + "/", false, false},
                                           {epic_game.string(), false, false}}));
}

TEST_F(Detection, APathThatNoLongerHoldsTheGameIsNotActive) {
  const fs::path saved = dir / "saved";
  make_game(saved, false);
  // The active path names a folder that does not exist, so no copy gets the active flag.
  set_game_path(dir / "moved-away");
  EXPECT_EQ(detect({saved}), (std::vector<GameCopy>{{saved.string(), false, false}}));
}

TEST_F(Detection, PublisherRegistryValuesAlsoOfferTheFolderAbove) {
  const fs::path games = dir / "Games";
  make_game(games / "Red Dead Redemption 2");
  make_game(games);
  // The value has padding spaces and a trailing slash. Both the trimmed folder and the folder
  // above it hold game files, and both are expected in that order.
  platform.registry["HKEY_LOCAL_MACHINE\\SOFTWARE\\Rockstar Games\\Red Dead Redemption 2\\InstallFolder"] =
      "  " + (games / "Red Dead Redemption 2").string() + "/ ";
  EXPECT_EQ(detect(), (std::vector<GameCopy>{{(games / "Red Dead Redemption 2").string(), false, false},
                                             {games.string(), false, false}}));
}

// Encrypted the way the publisher's launcher writes it: AES-256-CBC, no padding, a first block
// that only serves as the initialisation vector.
std::string encrypt_title_list(std::string plain, const TitleListKey& key) {
  // In CBC each block is decrypted using the previous ciphertext block. A reader that takes the
  // first ciphertext block as its IV therefore recovers everything after it, whatever these 16
  // bytes are.
  plain.insert(0, 16, 'I');
  // With padding off the input must fill whole 16-byte blocks, so trailing spaces are added, which
  // JSON allows after the document. For example, 16 + 35 bytes become 64.
  plain.resize((plain.size() + 15) / 16 * 16, ' ');
  const unsigned char iv[16] = {};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(plain.size(), '\0');
  int length = 0;
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  return out;
}

TEST_F(Detection, ReadsALargeTitleListThroughAllOfIt) {
  // Several megabytes, so the list is decrypted in more than one piece and the game comes last.
  const fs::path game = dir / "Rockstar" / "RDR2";
  make_game(game);
  TitleListKey key{};
  // Any key works, as long as detection receives the same one.
  key.fill(7);
  // 5 << 20 is 5 MiB of 'x' in the first title's path. This puts the "rdr2" entry beyond the first
  // piece to decrypt.
  const std::string list = R"({"tl":[{"ti":"gta5","il":")" + std::string(5 << 20, 'x') +
                           R"("},{"ti":"rdr2","il":")" + game.string() + R"("}]})";
  write_file(dir / "ProgramData" / "Rockstar Games" / "Launcher" / "titles.dat",
             encrypt_title_list(list, key));
  EXPECT_EQ(detect_game_copies(platform, {}, key), (std::vector<GameCopy>{{game.string(), false, false}}));
}

TEST(DetectionSources, SteamLibraryLinesAndTitleLists) {
  // Doubled backslashes are unescaped, repeated trailing slashes are dropped ("/x/y//" becomes
  // "/x/y"), a path line missing its closing quote is still read, and the "label" line is ignored.
  EXPECT_EQ(
      steam_library_paths("\t\"path\"\t\t\"D:\\\\Games\\\\Steam\"\n\"label\"\t\"\"\n\"path\" \"/x/y//\n"),
      (std::vector<fs::path>{"D:\\Games\\Steam", "/x/y"}));
  // Only "rdr2" entries that have an "il" path count, that path is trimmed, and text after the
  // object is ignored.
  EXPECT_EQ(rockstar_title_dirs(
                R"(  {"tl":[{"ti":"gta5","il":"/a"},{"ti":"rdr2","il":"/b/ "},{"ti":"rdr2"}]} trailing)"),
            std::vector<fs::path>{"/b"});
  EXPECT_TRUE(rockstar_title_dirs("not json").empty());
}

TEST(DownloadTargetOnAMountedVolume, TheWalkForAnInstalledGameEndsAtTheMountPoint) {
  test::TempDir dir;
  make_game(dir / "installed");
  const test::PrivateTmpfs volume(dir / "installed" / "volume");
  // Creating a private tmpfs mount needs privileges the test host may lack, and without it the
  // test is skipped.
  if (volume.unavailable()) GTEST_SKIP() << *volume.unavailable();
  fs::create_directories(volume.path() / "games");
  const auto on_volume = derive_game_install_folder(volume.path() / "games" / "RedDeadRedemption2", TOKEN);
  EXPECT_TRUE(on_volume) << on_volume.error();
  fs::create_directories(dir / "installed" / "beside");
  // The same spot on the installed game's own disk is refused. So the upward search that finds the
  // game inside "installed" stopped at the mount point for the target above.
  EXPECT_EQ(derive_game_install_folder(dir / "installed" / "beside" / "RedDeadRedemption2", TOKEN),
            fail("Выберите место вне папки установленной игры"));
}

struct PlanCase {
  const char* name;
  const char* target;  // under the test's folder
  const char* text;    // empty: planned
};

class DownloadTarget : public testing::TestWithParam<PlanCase> {
 protected:
  test::TempDir dir;
};

TEST_P(DownloadTarget, ChecksTheRequestedGameFolder) {
  make_game(dir / "installed");
  fs::create_directories(dir / "installed" / "x64");
  fs::create_directories(dir / "free");
  const auto plan = derive_game_install_folder(dir / GetParam().target, TOKEN);
  if (std::string_view(GetParam().text).empty()) {
    ASSERT_TRUE(plan) << plan.error();
    // The work folder sits beside the target: a fixed prefix plus the first 12 characters of
    // TOKEN.
    EXPECT_EQ(plan->work, dir / "free" / "KAVESK загрузка игры aaaaaaaaaaaa");
  } else {
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), GetParam().text);
  }
}

// Only the exact folder names RedDeadRedemption2 or "Red Dead Redemption 2 (KAVESK)" under an
// existing parent are planned; case matters. A target inside an installed game, or directly inside
// its folder, gets a different refusal.
INSTANTIATE_TEST_SUITE_P(Cases, DownloadTarget,
                         testing::Values(PlanCase{"proposed_name", "free/RedDeadRedemption2", ""},
                                         PlanCase{"kavesk_name", "free/Red Dead Redemption 2 (KAVESK)", ""},
                                         PlanCase{"name_in_other_case", "free/reddeadredemption2",
                                                  "Выберите доступную папку для установки игры"},
                                         PlanCase{"other_name", "free/Games",
                                                  "Выберите доступную папку для установки игры"},
                                         PlanCase{"missing_parent", "nowhere/RedDeadRedemption2",
                                                  "Выберите доступную папку для установки игры"},
                                         PlanCase{"inside_a_game", "installed/x64/RedDeadRedemption2",
                                                  "Выберите место вне папки установленной игры"},
                                         PlanCase{"beside_a_game", "installed/RedDeadRedemption2",
                                                  "Выберите место вне папки установленной игры"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DownloadTargetPicker, AnInstalledGameFolderPlansTheCopyBesideIt) {
  test::TempDir dir;
  make_game(dir / "installed");
  const auto planned = inspect_download_folder(dir / "installed", {}, TOKEN);
  ASSERT_TRUE(planned) << planned.error();
  // Picking an installed game's folder proposes a new RedDeadRedemption2 folder in its parent.
  EXPECT_EQ(*planned, dir.path() / "RedDeadRedemption2");
}

TEST(DownloadTargetPicker, OnlyAFinishedDownloadOfThisListMayAlreadyBeThere) {
  test::TempDir dir;
  const std::vector<Object> list{{"x64/a.rpf", 3, "t"}};
  const fs::path target = dir / "RedDeadRedemption2";
  const DownloadPlan plan{target, dir / "work", TOKEN};
  // A target that does not exist yet is free.
  EXPECT_EQ(check_download_folder_free(plan, list), TargetState::free);
  write_file(target / "x64" / "a.rpf", "abc");
  const std::string occupied = "В этом месте уже есть папка игры. Выберите другую папку для загрузки";
  // A listed file without a valid marker makes the folder occupied.
  EXPECT_EQ(check_download_folder_free(plan, list).error(), occupied);
  write_file(target / DOWNLOAD_MARKER_NAME, TOKEN + "\n");  // 65 bytes: no marker
  EXPECT_EQ(check_download_folder_free(plan, list).error(), occupied);
  write_file(target / DOWNLOAD_MARKER_NAME, TOKEN);
  // The exact token plus files of the listed sizes make the folder a finished download.
  EXPECT_EQ(check_download_folder_free(plan, list), TargetState::complete);
  write_file(target / "x64" / "a.rpf", "ab");
  // Shortening the file from 3 bytes to 2 makes it occupied again, so sizes are checked as well as
  // the marker.
  EXPECT_EQ(check_download_folder_free(plan, list).error(), occupied);
  write_file(target / "x64" / "a.rpf", "abc");
  fs::create_directory_symlink(target, dir / "link");
  // Reached through a directory symlink, the same complete folder is refused as occupied.
  EXPECT_EQ(check_download_folder_free(DownloadPlan{dir / "link", dir / "work", TOKEN}, list).error(),
            occupied);
}

TEST(EmbeddedGameList, ParsesWithASizeAboveFourGibibytesAndOneExecutable) {
  const auto list = parse_game_manifest();
  std::uint64_t largest = 0;
  std::size_t executables = 0;
  for (const auto& o : list) {
    largest = std::max(largest, o.size);
    executables += o.path == "RDR2.exe";
  }
  // 4 << 30 is 4 GiB, so at least one size needs more than 32 bits.
  EXPECT_GT(largest, std::uint64_t{4} << 30);
  EXPECT_EQ(executables, 1u);
  EXPECT_TRUE(game_manifest_text().ends_with("}\n]\n"));
  // The token is computed over the exact text, so one extra space gives a different token.
  EXPECT_EQ(game_manifest_token(), list_token(game_manifest_text()));
  EXPECT_NE(list_token(std::string(game_manifest_text()) + " "), game_manifest_token());
}

TEST(EmbeddedGameList, SizesAreSummedWithoutLoss) {
  const auto list = parse_game_list(R"([{"path":"a","size":8547713634,"etag":"x"},["b",4294967296,"y"]])");
  ASSERT_TRUE(list) << list.error();
  // 8547713634 + 4294967296 = 12842680930. The entries are given once as an object and once as an
  // array, and the sum does not fit in 32 bits.
  EXPECT_EQ(download_bytes(*list), 12842680930u);
  EXPECT_FALSE(parse_game_list(R"([{"path":"a","size":-1,"etag":"x"}])"));
  // A negative size and a repeated key are each enough to reject the list.
  EXPECT_FALSE(parse_game_list(R"([{"path":"a","path":"b","size":1,"etag":"x"}])"));
}

}  // namespace
}  // namespace kavesk::game
