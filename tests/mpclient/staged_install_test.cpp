#include "mpclient/staged_install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "package_fixture.hpp"
#include "support/held_file.hpp"
#include "support/private_mount.hpp"
#include "support/temp_dir.hpp"

namespace kavesk::mpclient {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kavesk::test::read_file;
using kavesk::test::TempDir;
using kavesk::test::write_file;
using test::HeldFile;
using test::own_folder_in;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::SizeIs;
using ::testing::StartsWith;

using Tree = std::map<std::string, std::string>;

// Every file below the folder with its content, by relative path.
Tree tree_of(const fs::path& root) {
  Tree out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file())
      out[entry.path().lexically_relative(root).string()] = read_file(entry.path());
  }
  return out;
}

void write_tree(const fs::path& root, const Tree& files) {
  for (const auto& [name, content] : files) write_file(root / name, content);
}

class StagedInstall : public ::testing::Test {
 protected:
  fs::path client() const { return dir_ / "KAVESK_MP"; }
  fs::path staging() const { return dir_ / staging_.name; }
  fs::path backup() const { return dir_ / "KAVESK_MP.backup-7"; }
  // The names beside the client folder, sorted.
  std::vector<std::string> beside() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  }

  Status install() { return install_staged_client(staging_, client(), 7, sleeper()); }

  Sleeper sleeper() {
    return [this](std::chrono::milliseconds wait, std::stop_token) {
      waits_.push_back(wait);
      if (on_wait_) on_wait_(waits_.size());
      return true;
    };
  }

  TempDir dir_;
  OwnFolder staging_ = own_folder_in(dir_.path(), "KAVESK_MP.staging-7-");
  std::vector<std::chrono::milliseconds> waits_;
  std::function<void(std::size_t)> on_wait_;
};

const Tree OLD_CLIENT = {
    {"KAVESK_MP.exe", "old exe"}, {"citizen/ui.zip", "old ui"}, {"mine.txt", "player's"}};
const Tree NEW_BUILD = {
    {"KAVESK_MP.exe", "new exe"}, {"citizen/ui.zip", "new ui"}, {"bin/libcef.dll", "new cef"}};

TEST_F(StagedInstall, AFirstInstallIsOneRenameWithoutBackup) {
  write_tree(staging(), NEW_BUILD);
  ASSERT_TRUE(install());
  EXPECT_EQ(tree_of(client()), NEW_BUILD);
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_THAT(beside(), ElementsAre("KAVESK_MP"));  // no backup folder, under any name
}

TEST_F(StagedInstall, ReplacesTheBuildsFilesKeepsOthersAndCleansUp) {
  write_tree(client(), OLD_CLIENT);
  write_tree(staging(), NEW_BUILD);
  const OwnFolder stale = own_folder_in(dir_.path(), "KAVESK_MP.backup-7-");
  write_tree(dir_ / stale.name, {{"stale", "from an earlier failed install"}});

  ASSERT_TRUE(install());

  Tree expected = NEW_BUILD;
  expected["mine.txt"] = "player's";
  EXPECT_EQ(tree_of(client()), expected);
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_FALSE(fs::exists(backup()));
  for (const auto& entry : fs::directory_iterator(dir_.path()))  // the install's own backup went too
    EXPECT_FALSE(entry.path().filename().string().starts_with("KAVESK_MP.backup")) << entry.path();
  EXPECT_TRUE(waits_.empty());
}

TEST_F(StagedInstall, AStagingFolderWithOnlyEmptyFoldersInstallsNothing) {
  write_tree(client(), OLD_CLIENT);
  fs::create_directories(staging() / "empty" / "deeper");
  ASSERT_TRUE(install());
  EXPECT_EQ(tree_of(client()), OLD_CLIENT);
  EXPECT_FALSE(fs::exists(client() / "empty"));
}

TEST_F(StagedInstall, AClientFolderWithoutParentIsRefused) {
  EXPECT_EQ(install_staged_client(staging_, "/", 7, sleeper()), fail("Некорректный путь установки клиента"));
}

TEST_F(StagedInstall, AClientFolderThatIsAMountedVolumesRootIsRefusedLeavingNothingBeside) {
  // Its backup folder would be on the volume above, where no file can be renamed to.
  const kavesk::test::PrivateTmpfs volume(client());
  if (volume.unavailable()) GTEST_SKIP() << *volume.unavailable();
  write_tree(client(), {{"KAVESK_MP.exe", "old"}});
  write_tree(staging(), {{"KAVESK_MP.exe", "new"}});
  const auto before = beside();
  EXPECT_EQ(install(), fail("Некорректный путь установки клиента"));
  EXPECT_EQ(beside(), before);  // no backup folder, under any name
  EXPECT_EQ(tree_of(client()), (Tree{{"KAVESK_MP.exe", "old"}}));
}

// Which file the system holds: the client's current file (so it cannot go to the backup) or the
// staged one (so it cannot come in).
struct HeldCase {
  const char* held;
  std::string context;
};

class StagedInstallRollback : public StagedInstall, public ::testing::WithParamInterface<HeldCase> {
 protected:
  // The last staged file the install reaches that the case can hold, so that files replaced before
  // it have to come back from the backup.
  fs::path held_path() const {
    std::vector<fs::path> order;
    EXPECT_TRUE(list_staged_files(staging_.folder.get(), order));
    const bool in_client = std::string(GetParam().held) == "client";
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      if (!in_client) return staging() / *it;
      if (OLD_CLIENT.contains(it->string())) return client() / *it;
    }
    ADD_FAILURE() << "nothing to hold";
    return {};
  }
};

TEST_P(StagedInstallRollback, AFileHeldLongerThanTheRetriesLeavesTheOldClientWhole) {
  write_tree(client(), OLD_CLIENT);
  write_tree(staging(), NEW_BUILD);
  HeldFile held(held_path());

  const auto result = install();

  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith(GetParam().context + ": "));
  EXPECT_THAT(result.error(), ::testing::HasSubstr("(os error 1)"));
  EXPECT_EQ(tree_of(client()), OLD_CLIENT);  // replaced files are back, the new one is gone
  EXPECT_THAT(waits_, SizeIs(19));
  EXPECT_THAT(waits_, Each(Eq(100ms)));
}

INSTANTIATE_TEST_SUITE_P(, StagedInstallRollback,
                         ::testing::Values(HeldCase{"client", "backup current file"},
                                           HeldCase{"staged", "install client file"}),
                         [](const auto& info) { return std::string(info.param.held); });

TEST_F(StagedInstall, AFileReleasedWithinTheRetriesIsInstalled) {
  write_tree(client(), OLD_CLIENT);
  write_tree(staging(), NEW_BUILD);
  HeldFile held(client() / "KAVESK_MP.exe");
  on_wait_ = [&](std::size_t waits) {
    if (waits == 3) held.release();
  };

  ASSERT_TRUE(install());
  EXPECT_EQ(read_file(client() / "KAVESK_MP.exe"), "new exe");
  EXPECT_THAT(waits_, SizeIs(3));
}

// A failure other than access denied (here: the staging folder lies on another volume) is final.
TEST_F(StagedInstall, AFailureOtherThanAccessDeniedIsNotRetried) {
  const fs::path other_volume = fs::path("/dev/shm") / dir_.path().filename();
  fs::create_directories(other_volume);
  struct Remove {
    fs::path path;
    ~Remove() { fs::remove_all(path); }
  } cleanup{other_volume};
  OwnFolder elsewhere = own_folder_in(other_volume, "KAVESK_MP.staging-7-");
  write_file(other_volume / elsewhere.name / "KAVESK_MP.exe", "new exe");
  write_tree(client(), OLD_CLIENT);

  const auto result = install_staged_client(elsewhere, client(), 7, sleeper());

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "install client file: Invalid cross-device link (os error 18)");
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(tree_of(client()), OLD_CLIENT);
}

// What another user who can rename beside the client folder leaves at the staging folder's name after
// it was filled: the install refuses, and nothing of the player's elsewhere moves.
struct SwapCase {
  const char* name;
  bool client_there;
  std::function<void(const fs::path& at, const fs::path& players)> swap;
};

class StagedInstallSwap : public StagedInstall, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(StagedInstallSwap, IsRefusedAndMovesNothing) {
  const Tree players = {{".secret", "the player's"}, {"KAVESK_MP.exe", "the player's own"}};
  write_tree(dir_ / "home", players);
  fs::permissions(dir_ / "home", fs::perms::owner_all);
  if (GetParam().client_there) write_tree(client(), OLD_CLIENT);
  write_tree(staging(), NEW_BUILD);
  fs::rename(staging(), dir_ / "moved-away");
  GetParam().swap(staging(), dir_ / "home");

  EXPECT_EQ(install(), fail("Папка загрузки клиента перемещена или подменена"));
  EXPECT_EQ(tree_of(dir_ / "home"), players);
  EXPECT_EQ(tree_of(client()), GetParam().client_there ? OLD_CLIENT : Tree{});
  Tree staged = NEW_BUILD;  // where the staging folder went, untouched
  staged[std::string(OWN_FOLDER_MARK)] = "";
  EXPECT_EQ(tree_of(dir_ / "moved-away"), staged);
}

INSTANTIATE_TEST_SUITE_P(
    , StagedInstallSwap,
    ::testing::Values(SwapCase{"link_to_a_private_folder", true,
                               [](const fs::path& at, const fs::path& players) {
                                 fs::create_directory_symlink(players, at);
                               }},
                      SwapCase{"link_on_a_first_install", false,
                               [](const fs::path& at, const fs::path& players) {
                                 fs::create_directory_symlink(players, at);
                               }},
                      SwapCase{"another_folder", true,
                               [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
                      SwapCase{"nothing", true, [](const fs::path&, const fs::path&) {}}),
    [](const auto& info) { return std::string(info.param.name); });

// After a success the backups that interrupted installs left go, of any build; a folder of the
// player's that someone renamed to such a name, and a link, stay.
TEST_F(StagedInstall, OnlyTheLaunchersOwnBackupsGo) {
  write_tree(client(), OLD_CLIENT);
  write_tree(staging(), NEW_BUILD);
  const OwnFolder interrupted = own_folder_in(dir_.path(), "KAVESK_MP.backup-5-");
  write_tree(dir_ / interrupted.name, {{"KAVESK_MP.exe", "older exe"}});
  write_tree(dir_ / "KAVESK_MP.backup-7-saves", {{"save.dat", "the player's save"}});
  write_tree(dir_ / "elsewhere", {{"kept.txt", "someone's file"}});
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "KAVESK_MP.backup-7-link");

  ASSERT_TRUE(install());

  EXPECT_FALSE(fs::exists(dir_ / interrupted.name));
  EXPECT_EQ(tree_of(dir_ / "KAVESK_MP.backup-7-saves"), (Tree{{"save.dat", "the player's save"}}));
  EXPECT_TRUE(fs::is_symlink(dir_ / "KAVESK_MP.backup-7-link"));
  EXPECT_EQ(tree_of(dir_ / "elsewhere"), (Tree{{"kept.txt", "someone's file"}}));
}

// A link inside the staging folder is a file like any other: installed as the link, never followed.
TEST_F(StagedInstall, ALinkInTheStagingFolderIsNeverFollowed) {
  write_tree(client(), OLD_CLIENT);
  write_tree(dir_ / "home", {{"private.txt", "the player's"}});
  write_tree(staging(), {{"KAVESK_MP.exe", "new exe"}});
  fs::create_directory_symlink(dir_ / "home", staging() / "bin");

  ASSERT_TRUE(install());
  EXPECT_TRUE(fs::is_symlink(client() / "bin"));
  EXPECT_EQ(tree_of(dir_ / "home"), (Tree{{"private.txt", "the player's"}}));
}

TEST(MapInstallError, PrefixesTheStep) {
  EXPECT_EQ(map_install_error("install client file: x"), "install: install client file: x");
}

}  // namespace
}  // namespace kavesk::mpclient
