// The update decision and the install and verify commands, against a local download host serving a
// manifest signed at test time.

#include "mpclient/client_update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "clientenv/folders.hpp"
#include "core/settings.hpp"
#include "mpclient/client_folder.hpp"
#include "mpclient/extraction.hpp"
#include "mpclient/staged_install.hpp"
#include "package_fixture.hpp"
#include "platform/posix/posix_platform.hpp"
#include "support/app_fixture.hpp"
#include "support/as_player.hpp"
#include "support/descriptor_limit.hpp"
#include "support/eventually.hpp"
#include "support/held_file.hpp"
#include "support/http_server.hpp"
#include "support/minisign_signing.hpp"
#include "support/other_user.hpp"
#include "support/private_mount.hpp"

namespace kavesk::mpclient {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kavesk::test::contents_of;
using kavesk::test::LocalHttpServer;
using kavesk::test::read_file;
using kavesk::test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::uint64_t BUILD = 9;

const test::MinisignKey& maker_key() {
  static const test::MinisignKey key;
  return key;
}

json::Json index_json(const FileIndex& index) {
  json::Json files = json::Json::array();
  for (const auto& f : index.files) {
    files.push_back({{"path", f.path},
                     {"size", f.size},
                     {"sha256", f.sha256},
                     {"offset", f.offset},
                     {"compressedSize", f.compressedSize},
                     {"method", static_cast<int>(f.method)}});
  }
  return {{"packageSize", index.packageSize}, {"files", files}};
}

std::string random_bytes(std::size_t n) {
  std::mt19937_64 random(n);
  std::string bytes(n, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// A download host with one client build: its signed manifest, the signature and the archive. The
// archive answers ranges (cpp-httplib does that by itself); each request's Range header is kept.
class DownloadHost {
 public:
  // `chunked`: the package's replies state no length. `filler`: that many more bytes of a file that
  // does not compress. `more`: more files of the build.
  explicit DownloadHost(const fs::path& work, bool with_index = true, bool chunked_replies = false,
                        std::size_t filler = 0, const std::vector<test::ZipItem>& more = {})
      : chunked(chunked_replies) {
    items = test::required_items();
    items.push_back({"citizen/common/data.rpf", std::string(50'000, 'd'), ZipMethod::deflated, {}});
    items.insert(items.end(), more.begin(), more.end());
    if (filler > 0)
      items.push_back({"citizen/common/filler.rpf", random_bytes(filler), ZipMethod::stored, {}});
    test::write_zip(work / "made.zip", items);
    package = read_file(work / "made.zip");
    index = test::index_of(package, items);
    json::Json manifest = {
        {"build", BUILD}, {"package", "client.zip"}, {"sha256", test::sha256_text(package)}};
    if (with_index) manifest["fileIndex"] = index_json(index);
    const std::string body = manifest.dump();
    const std::string signature = test::served_signature(maker_key().sign(body));
    server.server().Get("/client.json", [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
    server.server().Get("/client.json.sig", [signature](const httplib::Request&, httplib::Response& res) {
      res.set_content(signature, "text/plain");
    });
    server.server().Get("/client.zip", [this](const httplib::Request& req, httplib::Response& res) {
      if (on_package_request) on_package_request();
      {
        std::lock_guard lock(mutex);
        ranges.push_back(req.get_header_value("Range"));
      }
      if (package_missing) {
        res.status = 404;
        return;
      }
      if (chunked) {
        res.set_chunked_content_provider("application/zip", [this](std::size_t offset,
                                                                   httplib::DataSink& sink) {
          if (offset < package.size()) {
            sink.write(package.data() + offset, std::min<std::size_t>(64 * 1024, package.size() - offset));
          } else {
            sink.done();
          }
          return true;
        });
        return;
      }
      res.set_content(package, "application/zip");
    });
    server.start();
  }

  void point(platform::FakePlatform& platform) const {
    platform.environment["KAVESK_CLIENT_MANIFEST_URL"] = server.url("/client.json");
    platform.environment["KAVESK_CLIENT_SIGNATURE_URL"] = server.url("/client.json.sig");
    platform.environment["KAVESK_CLIENT_PACKAGE_URL"] = server.url("/client.zip");
  }

  std::vector<std::string> package_ranges() const {
    std::lock_guard lock(mutex);
    return ranges;
  }
  std::string content(std::string_view name) const {
    for (const auto& item : items)
      if (item.name == name) return item.content;
    return {};
  }

  std::vector<test::ZipItem> items;
  std::string package;
  FileIndex index;
  std::atomic<bool> package_missing{false};
  bool chunked = false;
  // What happens beside the client folder while the package is asked for.
  std::function<void()> on_package_request;
  LocalHttpServer server;

 private:
  mutable std::mutex mutex;
  std::vector<std::string> ranges;
};

class ClientUpdate : public kavesk::test::AppFixture {
 protected:
  void SetUp() override {
    clientenv::store_client_dir(client_dir());
    host_.point(platform);
    app.client_update_options.manifest.public_key = maker_key().public_key();
    app.client_update_options.manifest.sleep = [](std::chrono::milliseconds, std::stop_token) {
      return true;
    };
    app.client_update_options.sleep = app.client_update_options.manifest.sleep;
  }
  void TearDown() override { clientenv::store_client_dir(std::nullopt); }

  fs::path client_dir() const { return dir / "games" / "KAVESK_MP"; }

  json::Json reply(std::string_view command, const json::Json& args = json::Json::object()) {
    auto result = call(command, args);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : json::Json();
  }
  json::Json ok_replaced(std::uint64_t n) const { return {{"ok", true}, {"replaced", n}}; }

  void install_first() { ASSERT_EQ(reply("redm_download"), ok_replaced(host_.index.files.size())); }
  std::uint64_t recorded_build() const { return settings_snapshot(state).clientBuild; }
  void set_recorded_build(std::uint64_t build) {
    ASSERT_TRUE(update_settings(state, platform, [build](LauncherSettings& s) { s.clientBuild = build; }));
  }
  // An installed client one build behind, in a folder that every user may write to (with `extra`,
  // the sticky bit or none), reached through folders others may pass; gives that shared folder.
  fs::path older_client_in_shared_folder(fs::perms extra) {
    install_first();
    write_file(client_dir() / "KAVESK_MP.exe", "older exe");
    set_recorded_build(2);
    const fs::path games = dir / "games";
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(games, fs::perms::all | extra);
    return games;
  }
  // Nothing of a download is left beside or in the client folder: no staging or backup folder under
  // any tail, no package or part file of any build.
  void expect_no_leftovers() const {
    const auto leftover = [](const std::string& name) {
      return name.starts_with("KAVESK_MP.staging") || name.starts_with("KAVESK_MP.backup") ||
             (name.starts_with("client-") && (name.ends_with(".zip") || name.ends_with(".zip.download")));
    };
    for (const auto& folder : {dir / "games", client_dir()}) {
      if (!fs::is_directory(folder)) continue;
      for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_FALSE(leftover(entry.path().filename().string())) << entry.path();
    }
  }
  void expect_client_matches_build() const {
    for (const auto& item : host_.items)
      EXPECT_EQ(read_file(client_dir() / item.name), item.content) << item.name;
  }

  DownloadHost host_{dir.path()};
};

// Another user of the folder beside the client folder puts a link at the staging folder's name while
// the package is on its way, pointing at a folder of the player's: nothing is unpacked through it, and
// the client folder is never that link.
TEST_F(ClientUpdate, ALinkPutAtTheStagingFolderNameIsNeverWrittenThrough) {
  write_file(dir / "own" / "KAVESK_MP.exe", "the player's own");
  fs::create_directories(dir / "games");
  host_.on_package_request = [this] {
    std::error_code ignored;
    const fs::path planted = dir / "games" / "KAVESK_MP.staging-9";
    if (!fs::is_symlink(planted)) fs::create_directory_symlink(dir / "own", planted, ignored);
  };
  install_first();
  EXPECT_EQ(read_file(dir / "own" / "KAVESK_MP.exe"), "the player's own");
  EXPECT_FALSE(fs::is_symlink(client_dir()));
  expect_client_matches_build();
}

TEST_F(ClientUpdate, AFirstDownloadFetchesTheWholePackageAndRecordsTheBuild) {
  install_first();
  expect_client_matches_build();
  EXPECT_EQ(recorded_build(), BUILD);
  EXPECT_THAT(host_.package_ranges(), ElementsAre(""));
  const auto progress = events("redm:download:progress");
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress.back(), 100);
  expect_no_leftovers();
}

TEST_F(ClientUpdate, StagingFoldersOfInterruptedRunsGoButNothingBehindALink) {
  install_first();
  write_file(client_dir() / "KAVESK_MP.exe", "older exe");
  set_recorded_build(2);
  const fs::path games = dir / "games";
  // What interrupted runs left: folders the launcher made, marked as its own.
  const fs::path interrupted = games / test::own_folder_in(games, "KAVESK_MP.staging-9-").name;
  const fs::path older = games / test::own_folder_in(games, "KAVESK_MP.staging-7-").name;
  write_file(interrupted / "bin" / "libcef.dll", "half a download");
  write_file(older / "KAVESK_MP.exe", "an older half");
  write_file(dir / "elsewhere" / "kept.txt", "someone's file");
  fs::create_directory_symlink(dir / "elsewhere", games / "KAVESK_MP.staging-link");
  // A folder of the player's that someone renamed to a staging folder's name.
  write_file(games / "KAVESK_MP.staging-9-saves" / "save.dat", "the player's save");

  EXPECT_EQ(reply("redm_download")["ok"], true);
  expect_client_matches_build();
  EXPECT_FALSE(fs::exists(interrupted));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_EQ(read_file(dir / "elsewhere" / "kept.txt"), "someone's file");
  EXPECT_TRUE(fs::is_symlink(games / "KAVESK_MP.staging-link"));
  EXPECT_EQ(read_file(games / "KAVESK_MP.staging-9-saves" / "save.dat"), "the player's save");
}

// Another user who can rename beside the client folder swaps the staging folder while the package
// is on its way: the update fails, installs nothing, records nothing, and moves none of the player's
// files anywhere.
struct StagingSwap {
  const char* name;
  std::function<void(const fs::path& staging, const fs::path& home)> swap;
};

class ClientUpdateStagingSwap : public ClientUpdate, public ::testing::WithParamInterface<StagingSwap> {};

TEST_P(ClientUpdateStagingSwap, FailsWithoutInstallingOrMovingAnything) {
  install_first();
  write_file(client_dir() / "KAVESK_MP.exe", "older exe");
  set_recorded_build(2);
  write_file(dir / "home" / ".secret", "the player's");
  write_file(dir / "home" / "KAVESK_MP.exe", "the player's own");
  fs::permissions(dir / "home", fs::perms::owner_all);
  std::atomic<bool> swapped{false};
  host_.on_package_request = [&] {
    for (const auto& entry : fs::directory_iterator(dir / "games")) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("KAVESK_MP.staging-9-") || swapped.exchange(true)) continue;
      GetParam().swap(entry.path(), dir / "home");
      return;
    }
  };

  const auto answer = reply("redm_download");

  ASSERT_TRUE(swapped);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(read_file(client_dir() / "KAVESK_MP.exe"), "older exe");
  EXPECT_FALSE(fs::exists(client_dir() / ".secret"));
  EXPECT_EQ(read_file(dir / "home" / ".secret"), "the player's");
  EXPECT_EQ(read_file(dir / "home" / "KAVESK_MP.exe"), "the player's own");
  EXPECT_EQ(recorded_build(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    , ClientUpdateStagingSwap,
    ::testing::Values(StagingSwap{"link_to_the_players_home",
                                  [](const fs::path& staging, const fs::path& home) {
                                    fs::rename(staging, staging.parent_path() / "moved-away");
                                    fs::create_directory_symlink(home, staging);
                                  }},
                      StagingSwap{"renamed_away",
                                  [](const fs::path& staging, const fs::path&) {
                                    fs::rename(staging, staging.parent_path() / "moved-away");
                                  }},
                      StagingSwap{"removed",
                                  [](const fs::path& staging, const fs::path&) { fs::remove_all(staging); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Folders another user made beside the client folder at the names earlier versions used are not in
// the way: the update leaves them and goes on, with the sticky bit on the shared folder or without
// (then the folder was open to them when they made theirs, and is closed since: a client folder below
// a folder that anyone may rename in is nobody's to update).
class ClientUpdateBesideOthers : public ClientUpdate, public ::testing::WithParamInterface<bool> {};

TEST_P(ClientUpdateBesideOthers, LeavesTheirFoldersAndInstalls) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "acting as another user needs root and setpriv";
  const fs::path games = older_client_in_shared_folder(GetParam() ? fs::perms::sticky_bit : fs::perms::none);
  const std::string script = "cd '" + games.string() +
                             "' && mkdir KAVESK_MP.staging-9 KAVESK_MP.backup-9 && "
                             "echo theirs > KAVESK_MP.staging-9/theirs.txt && "
                             "echo theirs > KAVESK_MP.backup-9/theirs.txt";
  ASSERT_EQ(
      std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c \"" + script + "\"").c_str()),
      0);
  if (!GetParam())
    fs::permissions(games, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);

  EXPECT_EQ(reply("redm_download")["ok"], true);
  expect_client_matches_build();
  EXPECT_EQ(recorded_build(), BUILD);
  EXPECT_EQ(read_file(games / "KAVESK_MP.staging-9" / "theirs.txt"), "theirs\n");
  EXPECT_EQ(read_file(games / "KAVESK_MP.backup-9" / "theirs.txt"), "theirs\n");
}

INSTANTIATE_TEST_SUITE_P(, ClientUpdateBesideOthers, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "sticky" : "not_sticky"; });

// Another user of the shared folder that holds the client folder made the client folder's name
// before the player's first download: an empty folder open to all, or a link to a folder of theirs.
// The update refuses it before it fetches anything: nothing goes into it, no build is recorded.
class ClientUpdateIntoAnotherUsersFolder : public ClientUpdate,
                                           public ::testing::WithParamInterface<const char*> {};

TEST_P(ClientUpdateIntoAnotherUsersFolder, IsRefusedBeforeAnythingIsFetched) {
  if (const auto why = kavesk::test::other_user_unavailable()) GTEST_SKIP() << *why;
  const fs::path games = kavesk::test::shared_sticky_folder(dir / "games");
  ASSERT_TRUE(kavesk::test::as_other_user(games, GetParam()));

  for (const auto* command : {"redm_download", "redm_verify"}) {
    EXPECT_EQ(reply(command),
              (json::Json{{"ok", false},
                          {"error",
                           "Папка KAVESK_MP принадлежит другому пользователю или открыта для записи "
                           "другим. Выберите другую папку"}}))
        << command;
  }
  EXPECT_TRUE(host_.package_ranges().empty());
  EXPECT_TRUE(fs::is_empty(games / "KAVESK_MP"));
  EXPECT_TRUE(fs::is_empty(games / "theirs"));
  EXPECT_EQ(recorded_build(), 0u);
}

INSTANTIATE_TEST_SUITE_P(, ClientUpdateIntoAnotherUsersFolder,
                         ::testing::Values("mkdir -m 0777 theirs KAVESK_MP",
                                           "mkdir -m 0777 theirs && ln -s theirs KAVESK_MP"),
                         [](const auto& info) {
                           return std::string(info.index == 0 ? "empty_folder_open_to_all"
                                                              : "link_to_their_folder");
                         });

// --- names and folders another user changes after the update judged the client folder

const json::Json REFUSED_AS_NOT_THE_PLAYERS = {{"ok", false},
                                               {"error", std::string(clientenv::NOT_THE_PLAYERS_FOLDER)}};

// The client folder's name is free when the update checks it, in a sticky folder the player shares
// with another user; after the check that user puts a link there to a private folder of the player's
// that holds a file named like a client file. Whenever the link comes, nothing is installed through
// it, nothing of the player's is replaced or removed, and the player is told why.
struct LateLink {
  const char* name;
  bool while_downloading;  // else: as the update starts, right after its check
};

class ClientUpdateLateLink : public ClientUpdate, public ::testing::WithParamInterface<LateLink> {};

TEST_P(ClientUpdateLateLink, LeadsTheInstallNowhere) {
  if (const auto why = kavesk::test::other_user_unavailable()) GTEST_SKIP() << *why;
  const fs::path games = kavesk::test::shared_sticky_folder(dir / "games");
  const fs::path home = dir / "home";
  write_file(home / "KAVESK_MP.exe", "the player's own");
  write_file(home / "notes.txt", "the player's notes");
  fs::permissions(home, fs::perms::owner_all);
  const auto before = contents_of(home);
  std::atomic<bool> linked{false};
  const auto put_link = [&] {
    if (linked.exchange(true)) return;
    EXPECT_TRUE(kavesk::test::as_other_user(games, "ln -s '" + home.string() + "' KAVESK_MP"));
  };
  if (GetParam().while_downloading) host_.on_package_request = put_link;
  const PercentSink progress = [&](std::uint8_t percent) {
    if (percent == 0 && !GetParam().while_downloading) put_link();
  };

  const auto step = client_update_step(app.client_services(), {}, progress);

  ASSERT_TRUE(linked);
  ASSERT_FALSE(step);
  ASSERT_FALSE(is_cancelled(step.error()));
  EXPECT_EQ(std::get<std::string>(step.error()), clientenv::NOT_THE_PLAYERS_FOLDER);
  EXPECT_EQ(contents_of(home), before);
  EXPECT_EQ(recorded_build(), 0u);
  expect_no_leftovers();
}

INSTANTIATE_TEST_SUITE_P(, ClientUpdateLateLink,
                         ::testing::Values(LateLink{"as_the_update_starts", false},
                                           LateLink{"while_the_package_downloads", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The client folder's parent is still missing below a folder shared with another user (sticky, as
// /tmp is) when a player who is not root updates; right after the update's check that user makes it,
// open to all. Nothing is installed into it, and the player is told why.
TEST_F(ClientUpdate, AParentMadeByAnotherUserAfterTheCheckReceivesNothing) {
  if (const auto why = kavesk::test::other_user_unavailable()) GTEST_SKIP() << *why;
  kavesk::test::open_the_way(dir / "inside");
  for (const auto& own : {platform.roaming, platform.local, platform.temp}) {
    fs::create_directories(own);
    kavesk::test::give_to_player(own);
  }
  const fs::path shared = kavesk::test::shared_sticky_folder(dir / "shared");
  const fs::path client = shared / "games" / "KAVESK_MP";
  clientenv::store_client_dir(client);
  platform.on_folder_ownership = [&, asked = false](const fs::path& path) mutable {
    if (path != client || asked) return;
    asked = true;
    kavesk::test::ask_the_test();
  };
  std::atomic<int> made{0};

  const std::string step = kavesk::test::run_as_player(
      [&] {
        const auto done = client_update_step(app.client_services(), {}, [](std::uint8_t) {});
        if (done) return std::string();
        return is_cancelled(done.error()) ? std::string("cancelled") : std::get<std::string>(done.error());
      },
      [&] { made += kavesk::test::as_other_user(shared, "mkdir -m 0777 games") ? 1 : 0; });

  ASSERT_EQ(made, 1);
  EXPECT_EQ(step, clientenv::NOT_THE_PLAYERS_FOLDER);
  EXPECT_TRUE(fs::is_empty(shared / "games"));
}

// The folder an update makes on the way to the client folder is the player's, and no one else may
// write to it, even under a umask of 0.
TEST_F(ClientUpdate, TheFolderMadeOnTheWayIsThePlayersAloneUnderAUmaskOf0) {
  if (const auto why = kavesk::test::other_user_unavailable()) GTEST_SKIP() << *why;
  kavesk::test::open_the_way(dir / "inside");
  for (const auto& own : {platform.roaming, platform.local, platform.temp, dir / "own"}) {
    fs::create_directories(own);
    kavesk::test::give_to_player(own);
  }
  const fs::path made = dir / "own" / "games";
  clientenv::store_client_dir(made / "KAVESK_MP");

  const std::string step = kavesk::test::run_as_player([&] {
    ::umask(0);
    const auto done = client_update_step(app.client_services(), {}, [](std::uint8_t) {});
    if (done) return std::string();
    return is_cancelled(done.error()) ? std::string("cancelled") : std::get<std::string>(done.error());
  });

  ASSERT_EQ(step, "");
  EXPECT_EQ(read_file(made / "KAVESK_MP" / "KAVESK_MP.exe"), host_.content("KAVESK_MP.exe"));
  struct stat info {};
  ASSERT_EQ(::stat(made.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_FALSE(kavesk::test::as_other_user(made, "touch theirs 2>/dev/null"));
}

// While the player's client folder was open to all, another user made a folder of the client's in it
// (or a link there to a folder of theirs); the player has closed the client folder since. That folder
// stays theirs: the update never installs into it nor counts on what it holds, and says why.
struct ForeignSubfolder {
  const char* name;
  const char* script;  // run as the other user in the client folder; THEIRS: a folder of theirs
  const char* command;
};

class ClientUpdateForeignSubfolder : public ClientUpdate,
                                     public ::testing::WithParamInterface<ForeignSubfolder> {};

TEST_P(ClientUpdateForeignSubfolder, IsNeverInstalledInto) {
  if (const auto why = kavesk::test::other_user_unavailable()) GTEST_SKIP() << *why;
  install_first();
  fs::remove_all(client_dir() / "bin");
  const fs::path theirs = dir / "theirs";
  fs::create_directories(theirs);
  test::give_to_other_user(theirs);
  const auto passable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  for (const auto& folder : {dir.path(), dir / "games"}) fs::permissions(folder, passable);
  fs::permissions(client_dir(), fs::perms::all);
  std::string script = GetParam().script;
  for (auto at = script.find("THEIRS"); at != std::string::npos; at = script.find("THEIRS"))
    script.replace(at, 6, theirs.string());
  ASSERT_TRUE(kavesk::test::as_other_user(client_dir(), script));
  fs::permissions(client_dir(), passable);
  const auto their_bin = contents_of(client_dir() / "bin");

  EXPECT_EQ(reply(GetParam().command), REFUSED_AS_NOT_THE_PLAYERS);
  EXPECT_EQ(contents_of(client_dir() / "bin"), their_bin);
  EXPECT_EQ(recorded_build(), BUILD);
  expect_no_leftovers();
}

INSTANTIATE_TEST_SUITE_P(
    , ClientUpdateForeignSubfolder,
    ::testing::Values(ForeignSubfolder{"empty_folder", "mkdir bin", "redm_download"},
                      ForeignSubfolder{"their_library", "mkdir bin && echo theirs > bin/libcef.dll",
                                       "redm_download"},
                      ForeignSubfolder{"their_library_verified", "mkdir bin && echo theirs > bin/libcef.dll",
                                       "redm_verify"},
                      ForeignSubfolder{"link_to_their_folder",
                                       "echo theirs > THEIRS/libcef.dll; ln -s THEIRS bin", "redm_download"}),
    [](const auto& info) { return std::string(info.param.name); });

// While the player's client folder was open to others, another user left a client file there that the
// player does not alone hold (their own copy of the same bytes, one anyone may write, one their access
// list lets them write, or the player's own with a second name elsewhere); the player closed the folder
// again. A plain update, run as a player who is not root, counts that file as missing and replaces it
// with the player's own.
struct LeftClientFile {
  const char* name;
  std::function<void(const fs::path& file, const fs::path& beside)> leave;
};

class ClientUpdateOfAFileNotThePlayersAlone : public ClientUpdate,
                                              public ::testing::WithParamInterface<LeftClientFile> {};

TEST_P(ClientUpdateOfAFileNotThePlayersAlone, ReplacesItWithThePlayersOwn) {
  if (const auto why = kavesk::test::other_user_unavailable()) GTEST_SKIP() << *why;
  install_first();
  kavesk::test::give_to_player(dir.path());
  const fs::path exe = client_dir() / "KAVESK_MP.exe";
  GetParam().leave(exe, dir / "elsewhere");

  const auto fetched = kavesk::test::as_player([&] {
    auto count = install_client(app.client_services(), false);
    return count ? std::to_string(*count) : "failed";
  });

  ASSERT_TRUE(fetched);
  EXPECT_EQ(*fetched, "1");
  struct stat info {};
  ASSERT_EQ(::lstat(exe.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_uid, kavesk::test::PLAYER_UID);
  EXPECT_EQ(info.st_nlink, 1u);
  EXPECT_EQ(info.st_mode & 022, 0u);
  EXPECT_EQ(read_file(exe), host_.content("KAVESK_MP.exe"));
}

INSTANTIATE_TEST_SUITE_P(
    , ClientUpdateOfAFileNotThePlayersAlone,
    ::testing::Values(LeftClientFile{"their_copy",
                                     [](const fs::path& file, const fs::path&) {
                                       ASSERT_EQ(::chown(file.c_str(), kavesk::test::OTHER_UID,
                                                         kavesk::test::OTHER_UID),
                                                 0);
                                     }},
                      LeftClientFile{"anyone_may_write",
                                     [](const fs::path& file, const fs::path&) {
                                       ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
                                     }},
                      LeftClientFile{"their_access_list_entry",
                                     [](const fs::path& file, const fs::path&) {
                                       acl_t acl = ::acl_from_text("u::rw-,g::r--,o::r--,u:65534:rw-,m::rw-");
                                       ASSERT_NE(acl, nullptr);
                                       EXPECT_EQ(::acl_set_file(file.c_str(), ACL_TYPE_ACCESS, acl), 0);
                                       ::acl_free(acl);
                                     }},
                      LeftClientFile{"a_second_name",
                                     [](const fs::path& file, const fs::path& beside) {
                                       ASSERT_EQ(::link(file.c_str(), beside.c_str()), 0);
                                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// A link root made at the client folder's name (an administrator's, leading to a folder of the
// player's) is judged by one rule at pick and by the update, for a player who is not root: the
// folder that a pick takes, the update installs into.
TEST_F(ClientUpdate, ALinkRootMadeAtTheNameIsJudgedAlikeAtPickAndByTheUpdate) {
  if (const auto why = kavesk::test::other_user_unavailable()) GTEST_SKIP() << *why;
  const fs::path own = dir / "own";
  fs::create_directories(own);
  fs::create_directories(dir / "games");
  kavesk::test::give_to_player(dir.path());
  fs::create_directory_symlink(own, client_dir());

  const auto judged = kavesk::test::as_player([&] {
    const auto picked = validate_client_folder(platform, client_dir(), ClientFolderComes::moved);
    const auto count = install_client(app.client_services(), false);
    return std::string(picked ? "taken" : picked.error()) + " | " +
           (count ? std::to_string(*count) : std::get<std::string>(count.error()));
  });

  ASSERT_TRUE(judged);
  EXPECT_EQ(*judged, "taken | " + std::to_string(host_.index.files.size()));
  EXPECT_EQ(read_file(own / "KAVESK_MP.exe"), host_.content("KAVESK_MP.exe"));
}

// The launcher is killed while an install waits for a file the system holds; the next update installs
// and leaves nothing of either run beside the client folder.
TEST_F(ClientUpdate, AfterAKillDuringAnInstallTheNextLeavesOnlyTheClientFolder) {
  install_first();
  for (const auto& item : host_.items) write_file(client_dir() / item.name, "older " + item.name);
  set_recorded_build(2);
  const fs::path games = dir / "games";
  auto client = open_client_folder(client_dir());
  ASSERT_TRUE(client) << client.error();
  auto staging = claim_staging_folder(client->parent.get(), BUILD);
  ASSERT_TRUE(staging) << staging.error();
  for (const auto& item : host_.items) write_file(games / staging->name / item.name, item.content);

  {
    test::HeldFile held(client_dir() / "sticky.dll");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      (void)install_staged_client(*staging, *client, BUILD, [&](std::chrono::milliseconds, std::stop_token) {
        const char waiting = 1;
        (void)::write(ready[1], &waiting, 1);
        ::pause();
        return true;
      });
      ::_exit(0);
    }
    // Only the child holds the write end: a child that ends without waiting gives end of file here,
    // and the test fails instead of hanging.
    ::close(ready[1]);
    char waiting = 0;
    const auto got = ::read(ready[0], &waiting, 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ASSERT_EQ(got, 1) << "the install ended without waiting for the held file";
  }
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(games)) beside.push_back(entry.path().filename().string());
  ASSERT_EQ(beside.size(), 3u) << "the client, the killed run's staging and backup folders";

  EXPECT_EQ(reply("redm_download")["ok"], true);
  expect_client_matches_build();
  beside.clear();
  for (const auto& entry : fs::directory_iterator(games)) beside.push_back(entry.path().filename().string());
  EXPECT_THAT(beside, ElementsAre("KAVESK_MP"));
}

// The launcher is killed after it made an install's backup folder, or an update's staging folder, and
// before it marked the folder as its own: an empty private folder of the player's is left under the
// launcher's name for it. Once the install runs again (for a player who is not root), nothing of the
// killed run is left beside the client folder; an empty folder another user made under such a name is
// not the player's to take.
TEST_F(ClientUpdate, AKillBeforeAFoldersMarkLeavesNothingOnceTheInstallRunsAgain) {
  if (const auto why = kavesk::test::other_user_unavailable()) GTEST_SKIP() << *why;
  install_first();
  for (const auto& item : host_.items) write_file(client_dir() / item.name, "older " + item.name);
  set_recorded_build(2);
  const fs::path games = dir / "games";
  // As a new own folder stands before its mark: made private, empty, with a random tail.
  const std::string tail = "-" + std::to_string(BUILD) + "-k1ll3db3f0r3";
  for (const std::string& cut :
       {"KAVESK_MP.backup" + tail, "KAVESK_MP.staging" + tail, std::string("KAVESK_MP.backup-theirs")})
    ASSERT_EQ(::mkdir((games / cut).c_str(), 0700), 0) << cut;
  kavesk::test::give_to_player(dir.path());
  kavesk::test::give_to_other_user(games / "KAVESK_MP.backup-theirs");

  const auto answer = kavesk::test::as_player([&] {
    const auto updated = reply("redm_download");
    return updated["ok"] == true ? std::string() : updated.dump();
  });

  ASSERT_EQ(answer, std::optional<std::string>(""));
  expect_client_matches_build();
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(games)) beside.push_back(entry.path().filename().string());
  std::ranges::sort(beside);
  EXPECT_THAT(beside, ElementsAre("KAVESK_MP", "KAVESK_MP.backup-theirs"));
}

// The staging folder is renamed away while the package is on its way (by a program of the player's:
// beside a client folder that passes, no other user may rename it): the update fails, and the folder,
// wherever it went, holds nothing of the package.
TEST_F(ClientUpdate, ASpoiledAttemptLeavesNoCopyOfThePackage) {
  install_first();
  write_file(client_dir() / "KAVESK_MP.exe", "older exe");
  set_recorded_build(2);
  const fs::path games = client_dir().parent_path();
  std::atomic<bool> spoiled{false};
  host_.on_package_request = [&] {
    if (spoiled.exchange(true)) return;
    EXPECT_EQ(std::system(("cd '" + games.string() + "' && mv KAVESK_MP.staging-9-* spoiled").c_str()), 0);
  };

  const auto answer = reply("redm_download");

  ASSERT_TRUE(spoiled);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(read_file(client_dir() / "KAVESK_MP.exe"), "older exe");
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(games / "spoiled"))
    if (entry.path().filename() != OWN_FOLDER_MARK) left.push_back(entry.path().string());
  EXPECT_THAT(left, ::testing::IsEmpty());
}

// The part files an earlier launcher left in the client folder (after a download it did not finish)
// go once a build is installed; the player's own files there stay.
TEST_F(ClientUpdate, PartFilesOfEarlierBuildsGoOnceABuildIsInstalled) {
  install_first();
  set_recorded_build(2);
  for (const auto* name : {"client-5.zip.download", "client-5.zip", "client-12.zip.download"})
    write_file(client_dir() / name, "an older launcher's download");
  write_file(client_dir() / "client-notes.zip.download", "the player's");

  EXPECT_EQ(reply("redm_verify")["ok"], true);
  for (const auto* name : {"client-5.zip.download", "client-5.zip", "client-12.zip.download"})
    EXPECT_FALSE(fs::exists(client_dir() / name)) << name;
  EXPECT_EQ(read_file(client_dir() / "client-notes.zip.download"), "the player's");
}

// Without a file index, over a reply that states no length, the room is not asked for all a package
// could ever be: a package that fits installs on a small disk; one that does not fit fails with the
// space text and leaves nothing. The disk is a small volume of the test's own, as the system counts it.
struct SmallDiskCase {
  const char* name;
  std::size_t filler;
  bool fits;
};

class ClientUpdateSmallDisk : public ClientUpdate, public ::testing::WithParamInterface<SmallDiskCase> {};

TEST_P(ClientUpdateSmallDisk, TakesAChunkedPackageThatFitsAndRefusesOneThatDoesNot) {
  const fs::path games = dir / "games";
  const kavesk::test::PrivateTmpfs volume(games);
  if (volume.unavailable()) GTEST_SKIP() << *volume.unavailable();
  const DownloadHost host(dir.path(), false, true, GetParam().filler);
  host.point(platform);
  platform.on_free_space = [&](const fs::path&) {
    struct statvfs disk {};
    ASSERT_EQ(::statvfs(games.c_str(), &disk), 0);
    std::lock_guard lock(platform.mutex);
    platform.free_bytes = std::uint64_t{disk.f_bavail} * disk.f_frsize;
  };

  const auto answer = reply("redm_download");

  if (GetParam().fits) {
    EXPECT_EQ(answer, ok_replaced(0));
    for (const auto& item : host.items)
      EXPECT_EQ(read_file(client_dir() / item.name), item.content) << item.name;
  } else {
    EXPECT_EQ(answer["ok"], false);
    EXPECT_THAT(answer["error"].get<std::string>(), HasSubstr("Недостаточно места: нужно "));
    EXPECT_FALSE(fs::exists(client_dir() / "KAVESK_MP.exe"));
  }
  expect_no_leftovers();
}

INSTANTIATE_TEST_SUITE_P(, ClientUpdateSmallDisk,
                         ::testing::Values(SmallDiskCase{"fits", 0, true},
                                           SmallDiskCase{"fills_the_disk", 24u << 20, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A drive without Unix modes mounted for the player, as a USB stick or a Windows partition is: every
// folder and file shows the mount's modes whatever was asked, no file can be renamed without the
// chance of replacing one, and no file can be made without a name. Pick takes it as a local disk, the
// first install and a repair both install there, nothing of the update's own is left beside, and the
// installed client's folder can be set.
struct FatDriveCase {
  const char* name;
  kavesk::test::FatFamily kind;
};

class ClientUpdateOnFatDrive : public ClientUpdate, public ::testing::WithParamInterface<FatDriveCase> {};

TEST_P(ClientUpdateOnFatDrive, PickAndSetTakeItAndTheClientInstallsAndIsRepairedThere) {
  const kavesk::test::FuseDrive drive(GetParam().kind, dir / "games", ::geteuid(), ::getegid());
  if (drive.unavailable()) GTEST_SKIP() << *drive.unavailable();

  const auto picked = inspect_picked_client_folder(platform::PosixPlatform(), dir / "games");
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(picked->dir, client_dir());
  // The install's last step renames the full staging folder to the client folder's name.
  if (drive.loses_renamed_folders()) GTEST_SKIP() << *drive.loses_renamed_folders();

  install_first();
  expect_client_matches_build();
  expect_no_leftovers();

  write_file(client_dir() / "sticky.dll", "damaged");
  const auto repaired = reply("redm_verify");
  EXPECT_EQ(repaired["ok"], true) << repaired;
  expect_client_matches_build();
  expect_no_leftovers();

  const auto set = set_client_folder(platform::PosixPlatform(), client_dir());
  EXPECT_TRUE(set) << set.error();
}

INSTANTIATE_TEST_SUITE_P(, ClientUpdateOnFatDrive,
                         ::testing::Values(FatDriveCase{"exfat", kavesk::test::FatFamily::exfat},
                                           FatDriveCase{"fat", kavesk::test::FatFamily::fat}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same for a player who is not root, whom the exFAT drive is mounted for: the update runs in the
// player's own process, against the download host of the test's.
TEST_F(ClientUpdate, OnAnExfatDriveOfAPlayerWhoIsNotRootTheClientInstallsAndIsRepaired) {
  if (const auto why = kavesk::test::other_user_unavailable()) GTEST_SKIP() << *why;
  const kavesk::test::FuseDrive drive(kavesk::test::FatFamily::exfat, dir / "games", kavesk::test::PLAYER_UID,
                                      kavesk::test::PLAYER_GID);
  if (drive.unavailable()) GTEST_SKIP() << *drive.unavailable();
  kavesk::test::give_to_player(dir.path());
  kavesk::test::open_the_way(dir / "games");

  const auto step = kavesk::test::as_player([&]() -> std::string {
    if (reply("redm_download") != ok_replaced(host_.index.files.size())) return "the install";
    write_file(client_dir() / "sticky.dll", "damaged");
    if (reply("redm_verify")["ok"] != true) return "the repair";
    return "";
  });
  EXPECT_EQ(step, std::optional<std::string>(""));
  expect_client_matches_build();
  expect_no_leftovers();
  struct stat exe {};
  ASSERT_EQ(::stat((client_dir() / "KAVESK_MP.exe").c_str(), &exe), 0);
  EXPECT_EQ(exe.st_uid, kavesk::test::PLAYER_UID);
}

// The client folder is the player's link to a folder on another volume: an update with a file to
// replace fails there (no file can be renamed across volumes to the backup folder beside the link) and
// leaves its backup folder behind. Whichever road the next successful update takes, that goes.
struct AfterCrossVolume {
  const char* name;
  // What the player does before the next update, given the client folder's link and where it leads.
  std::function<void(const fs::path& link, const fs::path& moved, const std::string& sticky)> then;
  const char* command;
};

class ClientUpdateAfterCrossVolume : public ClientUpdate,
                                     public ::testing::WithParamInterface<AfterCrossVolume> {};

TEST_P(ClientUpdateAfterCrossVolume, LeavesNoBackupOnceAnUpdateSucceeds) {
  const fs::path elsewhere = dir / "elsewhere";
  const kavesk::test::PrivateTmpfs volume(elsewhere);
  if (volume.unavailable()) GTEST_SKIP() << *volume.unavailable();
  install_first();
  const fs::path moved = elsewhere / "KAVESK_MP";
  fs::copy(client_dir(), moved, fs::copy_options::recursive);
  fs::remove_all(client_dir());
  fs::create_directory_symlink(moved, client_dir());
  write_file(moved / "sticky.dll", "damaged");
  const auto failed = reply("redm_verify");
  ASSERT_EQ(failed["ok"], false) << failed;
  ASSERT_THAT(failed["error"].get<std::string>(), HasSubstr("(os error 18)"));
  bool backup_left = false;
  for (const auto& entry : fs::directory_iterator(dir / "games"))
    backup_left = backup_left || entry.path().filename().string().starts_with("KAVESK_MP.backup-");
  ASSERT_TRUE(backup_left);

  GetParam().then(client_dir(), moved, host_.content("sticky.dll"));

  EXPECT_EQ(reply(GetParam().command)["ok"], true);
  expect_client_matches_build();
  expect_no_leftovers();
}

INSTANTIATE_TEST_SUITE_P(
    , ClientUpdateAfterCrossVolume,
    ::testing::Values(AfterCrossVolume{"first_install",
                                       [](const fs::path& link, const fs::path&, const std::string&) {
                                         fs::remove(link);
                                       },
                                       "redm_download"},
                      AfterCrossVolume{"nothing_to_fetch",
                                       [](const fs::path&, const fs::path& moved, const std::string& sticky) {
                                         write_file(moved / "sticky.dll", sticky);
                                       },
                                       "redm_verify"},
                      AfterCrossVolume{"file_by_file",
                                       [](const fs::path& link, const fs::path& moved, const std::string&) {
                                         fs::remove(link);
                                         fs::copy(moved, link, fs::copy_options::recursive);
                                       },
                                       "redm_verify"}),
    [](const auto& info) { return std::string(info.param.name); });

// A first install into the empty folder the player chose is one rename of the staging folder: no
// file is moved one by one and no backup folder is made.
TEST_F(ClientUpdate, AFirstInstallIntoAnEmptyClientFolderIsOneRename) {
  fs::create_directories(client_dir());
  const fs::path games = dir / "games";
  std::atomic<ino_t> staged{0};
  host_.on_package_request = [&] {
    for (const auto& entry : fs::directory_iterator(games)) {
      struct stat info {};
      if (entry.path().filename().string().starts_with("KAVESK_MP.staging-9-") &&
          ::stat(entry.path().c_str(), &info) == 0)
        staged = info.st_ino;
    }
  };

  install_first();

  struct stat client {};
  ASSERT_EQ(::stat(client_dir().c_str(), &client), 0);
  EXPECT_NE(staged.load(), 0u);
  EXPECT_EQ(client.st_ino, staged.load());
  EXPECT_EQ(client.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(client_dir() / std::string(OWN_FOLDER_MARK)));
  expect_client_matches_build();
  expect_no_leftovers();
}

// A first install cut short right after the staging folder took the client folder's name leaves it
// still marked as the launcher's own: the next update takes it as the client folder and it becomes
// the player's, open to read, without the mark.
TEST_F(ClientUpdate, AClientFolderLeftMarkedByACutFirstInstallBecomesThePlayers) {
  const fs::path games = dir / "games";
  fs::create_directories(games);
  const OwnFolder cut = test::own_folder_in(games, "KAVESK_MP.staging-9-");
  for (const auto& item : host_.items) write_file(games / cut.name / item.name, "older " + item.name);
  fs::rename(games / cut.name, client_dir());

  EXPECT_EQ(reply("redm_download")["ok"], true);
  expect_client_matches_build();
  EXPECT_FALSE(fs::exists(client_dir() / std::string(OWN_FOLDER_MARK)));
  EXPECT_EQ(fs::status(client_dir()).permissions(), fs::perms::owner_all | fs::perms::group_read |
                                                        fs::perms::group_exec | fs::perms::others_read |
                                                        fs::perms::others_exec);
  expect_no_leftovers();
}

// A page that loads while the install runs (the last one's process died) reads it in the state
// snapshot with its latest percent, and hears its end with the answer its own call would have had.
TEST_F(ClientUpdate, APageThatLoadsDuringAnInstallReadsItAsRunningAndHearsItsEnd) {
  auto permit = app.client_install_gate.try_acquire();
  auto install = start("redm_download");
  const auto running = [this] {
    auto state = call("app_get_state");
    return state ? (*state)["running"] : json::Json();
  };
  // Waiting for the gate is already the install under way.
  ASSERT_TRUE(kavesk::test::eventually([&] { return running().size() == 1; }));
  EXPECT_EQ(running()[0]["work"], "clientInstall");
  // Held by the request's handler too, which may still run should the test end early.
  const auto midway = std::make_shared<std::promise<json::Json>>();
  const auto once = std::make_shared<std::once_flag>();
  host_.on_package_request = [running, midway, once] {
    std::call_once(*once, [&] { midway->set_value(running()); });
  };
  auto seen_midway = midway->get_future();
  permit.reset();

  // A broken install fails here instead of leaving the test waiting.
  const auto ready = [](auto& future) { return future.wait_for(0s) == std::future_status::ready; };
  ASSERT_TRUE(kavesk::test::eventually([&] { return ready(install); })) << "the install never answered";
  const auto answer = install.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, ok_replaced(host_.index.files.size()));
  ASSERT_TRUE(ready(seen_midway)) << "the install fetched no package";
  const json::Json seen = seen_midway.get();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["events"], (json::Json{{"redm:download:progress", 0}}));
  const auto ends = events("work:ended");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["work"], "clientInstall");
  EXPECT_EQ(ends[0]["id"], seen[0]["id"]);
  EXPECT_EQ(ends[0]["reply"], *answer);
  EXPECT_EQ(ends[0]["events"], (json::Json{{"redm:download:progress", 100}}));
  EXPECT_EQ(running(), json::Json::array());
}

TEST_F(ClientUpdate, AnUpToDateClientFetchesNothingAndSendsNoEvent) {
  install_first();
  const auto events_before = events("redm:download:progress").size();
  EXPECT_EQ(reply("redm_download"), ok_replaced(0));
  EXPECT_EQ(events("redm:download:progress").size(), events_before);
  EXPECT_EQ(host_.package_ranges().size(), 1u);
}

TEST_F(ClientUpdate, ADeletedFileIsFetchedAloneByRange) {
  install_first();
  fs::remove(client_dir() / "sticky.dll");
  EXPECT_EQ(reply("redm_download"), ok_replaced(1));
  expect_client_matches_build();
  ASSERT_EQ(host_.package_ranges().size(), 2u);
  EXPECT_THAT(host_.package_ranges()[1], StartsWith("bytes="));
  expect_no_leftovers();
}

// A client of many folders: 1000 folders, each holding a small file and a way four folders deep to
// another, 5000 folders in all (a package holds 4096 entries at most). Everything the launcher does
// over the whole client folder works there under a desktop's usual soft limit of 1024 open
// descriptors: the first install, a verify that finds two damaged files among them and puts them
// back, one that finds every file gone and installs the whole build into the folders that are there,
// the caches' clearing, and moves within the drive and to another.
class ClientOfManyFolders : public ClientUpdate {
 protected:
  static constexpr int TOP_FOLDERS = 1000;

  void SetUp() override {
    ClientUpdate::SetUp();
    many_.point(platform);
  }

  // The prefix and four digits.
  static std::string numbered(const char* prefix, int n) {
    char name[16];
    std::snprintf(name, sizeof name, "%s%04d", prefix, n);
    return name;
  }

  static std::vector<test::ZipItem> files_in_many_folders() {
    std::vector<test::ZipItem> items;
    for (int top = 0; top < TOP_FOLDERS; ++top) {
      for (const auto* inside : {"/f.dat", "/a/b/c/d/f.dat"}) {
        const std::string name = "many/" + numbered("p", top) + inside;
        items.push_back({name, name, ZipMethod::stored, {}});
      }
    }
    return items;
  }

  std::size_t files_matching_the_build(const fs::path& client) const {
    std::size_t matching = 0;
    for (const auto& item : many_.items) {
      const fs::path file = client / item.name;
      matching += fs::is_regular_file(file) && read_file(file) == item.content ? 1 : 0;
    }
    return matching;
  }

  DownloadHost many_{dir.path(), true, false, 0, files_in_many_folders()};
};

TEST_F(ClientOfManyFolders, InstallsVerifiesClearsItsCachesAndMovesUnderTheDesktopsDescriptorLimit) {
  const fs::path elsewhere = dir / "elsewhere";
  const kavesk::test::PrivateTmpfs volume(elsewhere, "64m");
  const auto all = many_.items.size();
  const kavesk::test::DescriptorLimit limit(1024);
  ASSERT_TRUE(limit.lowered());

  ASSERT_EQ(reply("redm_download"), ok_replaced(all));
  write_file(client_dir() / "many" / "p0000" / "f.dat", "damaged");
  write_file(client_dir() / "many" / "p0999" / "a" / "b" / "c" / "d" / "f.dat", "damaged");
  EXPECT_EQ(reply("redm_verify"), ok_replaced(2));
  EXPECT_EQ(files_matching_the_build(client_dir()), all);

  for (const auto& item : many_.items) fs::remove(client_dir() / item.name);
  EXPECT_EQ(reply("redm_verify"), ok_replaced(all));
  EXPECT_EQ(files_matching_the_build(client_dir()), all);
  expect_no_leftovers();

  for (int folder = 0; folder < 2000; ++folder)
    write_file(client_dir() / "data" / "cache" / numbered("c", folder) / "entry.bin", "cached");
  write_file(client_dir() / "logs" / "client.log", "log");
  EXPECT_EQ(reply("redm_clear_server_cache"),
            (json::Json{{"ok", true}, {"removed", json::Json::array({"cache"})}}));
  EXPECT_FALSE(fs::exists(client_dir() / "data" / "cache"));
  EXPECT_FALSE(fs::exists(client_dir() / "logs" / "client.log"));

  const fs::path same_drive = dir / "moved" / "KAVESK_MP";
  EXPECT_EQ(reply("client_move", {{"dir", same_drive.string()}}),
            (json::Json{{"cleaned", true}, {"ok", true}}));
  EXPECT_EQ(files_matching_the_build(same_drive), all);
  fs::path client = same_drive;
  if (!volume.unavailable()) {
    const fs::path other_drive = elsewhere / "KAVESK_MP";
    EXPECT_EQ(reply("client_move", {{"dir", other_drive.string()}}),
              (json::Json{{"cleaned", true}, {"ok", true}}));
    EXPECT_FALSE(fs::exists(same_drive));
    client = other_drive;
  }
  EXPECT_EQ(clientenv::current_client_dir(platform), client);
  EXPECT_EQ(files_matching_the_build(client), all);
  write_file(client / "many" / "p0500" / "a" / "b" / "c" / "d" / "f.dat", "damaged");
  EXPECT_EQ(reply("redm_verify"), ok_replaced(1));
  EXPECT_EQ(files_matching_the_build(client), all);
  if (volume.unavailable()) GTEST_SKIP() << "moved within the drive only: " << *volume.unavailable();
}

TEST_F(ClientUpdate, VerifyRepairsADamagedFileByRangeAndRecordsTheBuild) {
  install_first();
  std::string damaged = host_.content("legitimacy.dll");
  damaged[5] ^= 0x20;
  write_file(client_dir() / "legitimacy.dll", damaged);
  set_recorded_build(3);

  EXPECT_EQ(reply("redm_verify"), ok_replaced(1));
  expect_client_matches_build();
  EXPECT_EQ(recorded_build(), BUILD);
  EXPECT_THAT(host_.package_ranges().back(), StartsWith("bytes="));
  EXPECT_EQ(events("redm:download:progress").back(), 100);
}

TEST_F(ClientUpdate, DeveloperModeKeepsAPresentClientWithoutAsking) {
  write_file(client_dir() / "KAVESK_MP.exe", "developer's own");
  ASSERT_TRUE(update_settings(state, platform, [](LauncherSettings& s) { s.developerMode = true; }));
  EXPECT_EQ(reply("redm_download"), ok_replaced(0));
  EXPECT_EQ(host_.server.request_count(), 0u);
  EXPECT_EQ(read_file(client_dir() / "KAVESK_MP.exe"), "developer's own");
}

TEST_F(ClientUpdate, AServerBehindTheRecordedBuildIsReportedByVerifyAndIgnoredByDownload) {
  install_first();
  set_recorded_build(BUILD + 3);
  EXPECT_EQ(reply("redm_verify"),
            (json::Json{{"ok", false}, {"error", "Сервер обновлений временно отдаёт прошлую сборку"}}));
  EXPECT_EQ(reply("redm_download"), ok_replaced(0));
  EXPECT_EQ(host_.package_ranges().size(), 1u);
  EXPECT_EQ(recorded_build(), BUILD + 3);
}

TEST_F(ClientUpdate, AFailedDownloadLeavesTheOldClientTheBuildAndNoLeftovers) {
  install_first();
  write_file(client_dir() / "KAVESK_MP.exe", "older exe");
  set_recorded_build(2);
  host_.package_missing = true;

  const auto answer = reply("redm_download");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_THAT(answer["error"].get<std::string>(), StartsWith("Не удалось обновить мультиплеер. "));
  EXPECT_EQ(read_file(client_dir() / "KAVESK_MP.exe"), "older exe");
  EXPECT_EQ(recorded_build(), 2u);
  expect_no_leftovers();
}

TEST_F(ClientUpdate, ARunningGameStopsTheUpdateWithItsOwnText) {
  platform.processes = {{.pid = 4242, .parent_pid = 1, .threads = 3, .exe_name = "KAVESK_MP.exe"}};
  EXPECT_EQ(
      reply("redm_download"),
      (json::Json{{"ok", false}, {"error", "Закройте игру перед обновлением клиента (KAVESK_MP.exe)"}}));
  EXPECT_EQ(host_.package_ranges().size(), 0u);
}

TEST_F(ClientUpdate, ALocalBuildGetsOnlyItsMissingFilesAndKeepsTheRecordedBuild) {
  install_first();
  set_recorded_build(0);
  write_file(client_dir() / "KAVESK_MP.exe", "locally built exe");
  write_file(client_dir() / "glue.dll", "locally built glue");
  write_file(client_dir() / "local-build.json",
             json::Json{{"throughBuild", BUILD},
                        {"executableSha256", test::sha256_text("locally built exe")},
                        {"glueSha256", test::sha256_text("locally built glue")}}
                 .dump());
  fs::remove(client_dir() / "sticky.dll");

  EXPECT_EQ(reply("redm_download"), ok_replaced(1));
  EXPECT_EQ(read_file(client_dir() / "KAVESK_MP.exe"), "locally built exe");
  EXPECT_EQ(read_file(client_dir() / "sticky.dll"), host_.content("sticky.dll"));
  EXPECT_EQ(recorded_build(), 0u);
}

// What the update counts and installs: a whole package counts the index's entries, a package
// without an index none, files fetched by range themselves; an empty selection fetches and installs
// nothing and still records the build.
struct CountCase {
  const char* name;
  bool with_index;
  std::vector<std::string> removed;  // from an installed client; none: a first install
  std::uint64_t replaced;
  std::size_t package_requests;
};

class ClientUpdateCount : public ClientUpdate, public ::testing::WithParamInterface<CountCase> {};

TEST_P(ClientUpdateCount, IsWhatWasFetchedAndInstalled) {
  const auto& c = GetParam();
  const DownloadHost host(dir.path(), c.with_index);
  host.point(platform);
  const bool first = c.removed.empty() && c.package_requests > 0;
  if (!first) {
    ASSERT_EQ(reply("redm_download")["ok"], true);
    for (const auto& name : c.removed) fs::remove(client_dir() / name);
    set_recorded_build(3);
  }
  const auto requests_before = host.package_ranges().size();
  const auto client_before = first ? std::string() : read_file(client_dir() / "KAVESK_MP.exe");

  EXPECT_EQ(reply(first ? "redm_download" : "redm_verify"), ok_replaced(c.replaced));
  EXPECT_EQ(host.package_ranges().size() - requests_before, c.package_requests);
  for (const auto& item : host.items)
    EXPECT_EQ(read_file(client_dir() / item.name), item.content) << item.name;
  if (c.package_requests == 0) {
    EXPECT_EQ(read_file(client_dir() / "KAVESK_MP.exe"), client_before);
  }
  EXPECT_EQ(recorded_build(), BUILD);
  expect_no_leftovers();
}

INSTANTIATE_TEST_SUITE_P(
    , ClientUpdateCount,
    ::testing::Values(CountCase{"whole_package", true, {}, 7, 1},
                      CountCase{"without_an_index", false, {}, 0, 1},
                      CountCase{"two_files_by_range", true, {"sticky.dll", "citizen/ui.zip"}, 2, 2},
                      CountCase{"empty_selection", true, {}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A game started while the package was on its way stops the update before the install, with the
// game check's own text; an install that fails keeps its step's context in the player's details.
TEST_F(ClientUpdate, AGameStartedDuringTheDownloadStopsTheUpdateBeforeTheInstall) {
  install_first();
  write_file(client_dir() / "KAVESK_MP.exe", "older exe");
  set_recorded_build(2);
  host_.on_package_request = [this] {
    std::lock_guard lock(platform.mutex);
    platform.processes = {{.pid = 4242, .parent_pid = 1, .threads = 3, .exe_name = "KAVESK_MP.exe"}};
  };
  EXPECT_EQ(
      reply("redm_download"),
      (json::Json{{"ok", false}, {"error", "Закройте игру перед обновлением клиента (KAVESK_MP.exe)"}}));
  EXPECT_EQ(read_file(client_dir() / "KAVESK_MP.exe"), "older exe");
  EXPECT_EQ(recorded_build(), 2u);
  expect_no_leftovers();
}

TEST_F(ClientUpdate, AFailedInstallKeepsItsStepInTheDetailsAndTheOldClient) {
  install_first();
  write_file(client_dir() / "KAVESK_MP.exe", "older exe");
  set_recorded_build(2);
  test::HeldFile held(client_dir() / "KAVESK_MP.exe");
  const auto answer = reply("redm_download");
  held.release();
  EXPECT_EQ(answer["ok"], false);
  EXPECT_THAT(answer["error"].get<std::string>(), StartsWith("Не удалось обновить мультиплеер. "));
  EXPECT_THAT(answer["error"].get<std::string>(), HasSubstr("Подробности: install: backup current file: "));
  EXPECT_EQ(read_file(client_dir() / "KAVESK_MP.exe"), "older exe");
  EXPECT_EQ(recorded_build(), 2u);
}

// --- the launch's update step

TEST_F(ClientUpdate, TheLaunchStepReportsItsPercentsToItsOwnSink) {
  std::vector<std::uint8_t> percents;
  ASSERT_TRUE(client_update_step(app.client_services(), {}, [&](std::uint8_t p) { percents.push_back(p); }));
  expect_client_matches_build();
  EXPECT_EQ(recorded_build(), BUILD);
  ASSERT_GE(percents.size(), 2u);
  EXPECT_EQ(percents.front(), 0);
  EXPECT_EQ(percents.back(), 100);
  EXPECT_TRUE(events("redm:download:progress").empty());
  expect_no_leftovers();
}

TEST_F(ClientUpdate, TheLaunchStepFailsWithTheTextThePlayerSees) {
  install_first();
  write_file(client_dir() / "KAVESK_MP.exe", "older exe");
  set_recorded_build(2);
  host_.package_missing = true;

  const auto step = client_update_step(app.client_services(), {}, [](std::uint8_t) {});
  ASSERT_FALSE(step);
  ASSERT_FALSE(is_cancelled(step.error()));
  EXPECT_THAT(std::get<std::string>(step.error()), StartsWith("Не удалось обновить мультиплеер. "));
  expect_no_leftovers();
}

TEST_F(ClientUpdate, TheLaunchStepGivesUpWaitingForTheGateWhenCancelled) {
  auto permit = app.client_install_gate.try_acquire();
  CancelWatch watch;
  auto step = std::async(std::launch::async, [&] {
    return client_update_step(app.client_services(), watch.token(), [](std::uint8_t) {});
  });
  EXPECT_TRUE(kavesk::test::eventually([&] { return app.client_install_gate.waiting() == 1; }));
  watch.cancel();
  EXPECT_EQ(step.get(), cancelled());
  EXPECT_EQ(host_.server.request_count(), 0u);
}

// --- the background task

// A sleep that records each wait with the manifest requests seen so far, and ends the task at the
// wait given.
struct ScriptedSleep {
  ScriptedSleep(LocalHttpServer& server, std::size_t stop_at) : server(server), stop_at(stop_at) {}

  LocalHttpServer& server;
  std::size_t stop_at;
  std::function<void(std::size_t)> on_wait = [](std::size_t) {};
  std::vector<std::pair<std::chrono::milliseconds, std::size_t>> waits;

  Sleeper sleeper() {
    return [this](std::chrono::milliseconds d, std::stop_token) {
      waits.emplace_back(d, server.request_count());
      on_wait(waits.size());
      return waits.size() < stop_at;
    };
  }
};

TEST_F(ClientUpdate, TheBackgroundTaskWaitsWhileTheGameRunsThenChecksEveryHalfHour) {
  install_first();
  const auto requests_before = host_.server.request_count();
  platform.processes = {{.pid = 4242, .parent_pid = 1, .threads = 3, .exe_name = "RedM.exe"}};
  ScriptedSleep sleep{host_.server, 3};
  sleep.on_wait = [&](std::size_t n) {
    if (n == 2) {
      std::lock_guard lock(platform.mutex);
      platform.processes.clear();
    }
  };

  background_client_update(app.client_services(), {}, sleep.sleeper());

  using Wait = std::pair<std::chrono::milliseconds, std::size_t>;
  EXPECT_THAT(sleep.waits, ElementsAre(Wait{60s, requests_before}, Wait{60s, requests_before},
                                       Wait{1800s, requests_before + 2}));  // manifest and signature
}

TEST_F(ClientUpdate, TheBackgroundTaskWaitsForTheGateAndSkipsAMissingClient) {
  auto permit = app.client_install_gate.try_acquire();
  write_file(client_dir() / "KAVESK_MP.exe", "old");
  ScriptedSleep sleep{host_.server, 1};
  std::thread task([&] { background_client_update(app.client_services(), {}, sleep.sleeper()); });
  // The task is at the gate: it asked nothing of the server before it.
  EXPECT_TRUE(kavesk::test::eventually([&] { return app.client_install_gate.waiting() == 1; }));
  EXPECT_EQ(host_.server.request_count(), 0u);
  permit.reset();
  task.join();
  expect_client_matches_build();

  fs::remove_all(client_dir());
  ScriptedSleep idle{host_.server, 1};
  const auto requests_before = host_.server.request_count();
  background_client_update(app.client_services(), {}, idle.sleeper());
  EXPECT_EQ(host_.server.request_count(), requests_before);
}

// --- the decision table

struct DecisionCase {
  const char* name;
  std::uint64_t recorded;
  bool verify;
  bool local_build;           // local-build.json stands for the server's build
  bool exe;                   // KAVESK_MP.exe is there
  std::optional<bool> quick;  // none: nothing to do
  bool server_behind = false;
};

class UpdateDecision : public ::testing::TestWithParam<DecisionCase> {
 protected:
  // A client with one required file missing, so that a check finds something to fetch.
  void SetUp() override {
    for (const auto name : REQUIRED_CLIENT_FILES) write_file(dir_ / name, "x");
    fs::remove(dir_ / "sticky.dll");
    write_file(dir_ / "glue.dll", "glue");
    if (!GetParam().exe) fs::remove(dir_ / "KAVESK_MP.exe");
    if (GetParam().local_build)
      write_file(dir_ / "local-build.json", json::Json{{"throughBuild", BUILD + 1},
                                                       {"executableSha256", test::sha256_text("x")},
                                                       {"glueSha256", test::sha256_text("glue")}}
                                                .dump());
  }
  kavesk::test::TempDir dir_;
};

TEST_P(UpdateDecision, FollowsTheTable) {
  const auto& c = GetParam();
  const ClientManifest manifest{
      .build = BUILD, .package = "client.zip", .sha256 = std::string(64, 'a'), .fileIndex = std::nullopt};
  const auto folder = open_folder(dir_.path());
  ASSERT_TRUE(folder);
  const auto decision = client_update_decision(manifest, folder->get(), c.recorded, c.verify);
  if (c.server_behind) {
    EXPECT_EQ(decision, fail("Сервер обновлений временно отдаёт прошлую сборку"));
    return;
  }
  ASSERT_TRUE(decision) << decision.error();
  ASSERT_EQ(decision->has_value(), c.quick.has_value());
  if (c.quick) {
    EXPECT_EQ((*decision)->quick, *c.quick);
  }
}

INSTANTIATE_TEST_SUITE_P(
    , UpdateDecision,
    ::testing::Values(DecisionCase{"newer_verify_exe", BUILD + 1, true, false, true, std::nullopt, true},
                      DecisionCase{"newer_verify_no_exe", BUILD + 1, true, false, false, false},
                      DecisionCase{"newer_local_build", BUILD + 1, false, true, true, true},
                      DecisionCase{"newer_exe", BUILD + 1, false, false, true, std::nullopt},
                      DecisionCase{"newer_no_exe", BUILD + 1, false, false, false, false},
                      DecisionCase{"same_verify", BUILD, true, true, true, false},
                      DecisionCase{"older_local_build", 2, false, true, true, true},
                      DecisionCase{"same_present", BUILD, false, false, true, true},
                      DecisionCase{"older_present", 2, false, false, true, false},
                      DecisionCase{"none_recorded", 0, false, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocalBuildMatches, NeedsTheBuildCoveredAndBothDigests) {
  kavesk::test::TempDir dir;
  const auto folder = open_folder(dir.path());
  ASSERT_TRUE(folder);
  const auto matches = [&](std::uint64_t build) { return local_build_matches(folder->get(), build); };
  write_file(dir / "KAVESK_MP.exe", "exe");
  write_file(dir / "glue.dll", "glue");
  const auto record = [&](std::uint64_t through, const std::string& exe_digest) {
    write_file(dir / "local-build.json", json::Json{{"throughBuild", through},
                                                    {"executableSha256", exe_digest},
                                                    {"glueSha256", test::sha256_text("glue")}}
                                             .dump());
  };
  EXPECT_FALSE(matches(BUILD));  // no record
  record(BUILD, test::sha256_text("exe"));
  EXPECT_TRUE(matches(BUILD));
  std::string upper = test::sha256_text("exe");
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  record(BUILD, upper);
  EXPECT_TRUE(matches(BUILD));
  EXPECT_FALSE(matches(BUILD + 1));
  record(BUILD, test::sha256_text("other"));
  EXPECT_FALSE(matches(BUILD));
  // Unreadable records do not match; they once escaped the background update as exceptions.
  for (const std::string unreadable : {R"({"throughBuild":9,"throughBuild":9})", R"({"throughBuild":1e999})",
                                       R"({"throughBuild":9,"x":-9e444})"}) {
    write_file(dir / "local-build.json", unreadable);
    EXPECT_FALSE(matches(BUILD)) << unreadable;
  }
}

// The client folder was once open to all, and another user left their program at the client's name, a
// link at CitizenFX.ini to the player's private notes and, in one case, a folder of theirs. The player
// (not root) closes the folder again and moves the client to another drive: nothing the other user
// left comes along as the player's. The next update installs the client's own program there, the
// player's, the game folder and overlay settings leave the notes as they were, and the launch hands
// the update's program to be started, never theirs.
struct LeftByAnotherUser {
  const char* name;
  // Run as the other user in the client folder; NOTES: the player's notes; RAN: what their program
  // makes when it runs.
  const char* script;
};

class ClientMovedToAnotherDrive : public ClientUpdate,
                                  public ::testing::WithParamInterface<LeftByAnotherUser> {};

TEST_P(ClientMovedToAnotherDrive, CarriesNothingAnotherUserLeft) {
  if (const auto why = kavesk::test::other_user_unavailable()) GTEST_SKIP() << *why;
  install_first();
  const fs::path notes = dir / "home" / "notes.txt";
  write_file(notes, "the player's notes");
  write_file(dir / "rdr2" / "RDR2.exe", "game");
  const fs::path elsewhere = dir / "elsewhere";
  const kavesk::test::PrivateTmpfs volume(elsewhere);
  if (volume.unavailable()) GTEST_SKIP() << *volume.unavailable();
  kavesk::test::give_to_player(dir.path());
  fs::permissions(dir / "home", fs::perms::owner_all);
  fs::permissions(notes, fs::perms::owner_read | fs::perms::owner_write);
  kavesk::test::open_the_way(client_dir());
  ASSERT_EQ(::chmod(client_dir().c_str(), 0777), 0);
  std::string script = GetParam().script;
  script.replace(script.find("NOTES"), 5, notes.string());
  script.replace(script.find("RAN"), 3, (dir / "their-program-ran").string());
  ASSERT_TRUE(kavesk::test::as_other_user(client_dir(), script));
  ASSERT_EQ(::chmod(client_dir().c_str(), 0755), 0);
  const fs::path to = elsewhere / "KAVESK_MP";
  const std::string notes_before = read_file(notes);
  // A session with years left, and a game server that answers: the launch goes as far as the start.
  state.session_value = AuthSession{"eyJleHAiOjQxMDI0NDQ4MDB9.sig", "Bob", "refresh-1"};
  LocalHttpServer game_server;
  game_server.server().Get("/info.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"vars":{"sv_enforceGameBuild":"1436"}})", "application/json");
  });
  game_server.start();
  // What the launch hands over to be started, read through the very descriptor it hands over.
  std::string started;
  platform.on_spawn = [&](const kavesk::platform::SpawnRequest& request) {
    std::string bytes(1 << 16, '\0');
    const ssize_t n = ::pread(request.program_file, bytes.data(), bytes.size(), 0);
    started = n > 0 ? bytes.substr(0, static_cast<std::size_t>(n)) : "nothing";
  };

  const auto step = kavesk::test::as_player([&]() -> std::string {
    const auto moved = call("client_move", {{"dir", to.string()}});
    if (!moved || (*moved)["ok"] != true) return "the move: " + (moved ? moved->dump() : moved.error());
    const auto updated = client_update_step(app.client_services(), {}, [](std::uint8_t) {});
    if (!updated) return "the update";
    (void)call("game_use", {{"dir", (dir / "rdr2").string()}});
    (void)call("graphics_set_nv_overlay", {{"enabled", true}});
    // The program the update installed is not executable here (a Windows program): only what the
    // launch hands over to be started is looked at.
    (void)call("launch_connect", {{"serverIp", "127.0.0.1:" + std::to_string(game_server.port())}});
    return "";
  });

  ASSERT_EQ(step, std::optional<std::string>(""));
  EXPECT_EQ(clientenv::current_client_dir(platform), to);
  EXPECT_FALSE(fs::exists(to / "theirs"));
  EXPECT_FALSE(fs::is_symlink(to / "CitizenFX.ini"));
  EXPECT_EQ(read_file(to / "KAVESK_MP.exe"), host_.content("KAVESK_MP.exe"));
  struct stat exe {};
  ASSERT_EQ(::lstat((to / "KAVESK_MP.exe").c_str(), &exe), 0);
  EXPECT_EQ(exe.st_uid, kavesk::test::PLAYER_UID);
  EXPECT_EQ(started, host_.content("KAVESK_MP.exe"));
  EXPECT_FALSE(fs::exists(dir / "their-program-ran"));
  EXPECT_EQ(read_file(notes), notes_before);
}

INSTANTIATE_TEST_SUITE_P(
    , ClientMovedToAnotherDrive,
    ::testing::Values(
        LeftByAnotherUser{"their_program_and_ini_link",
                          "rm -f KAVESK_MP.exe CitizenFX.ini && printf '#!/bin/sh\\necho ran > RAN\\n' "
                          "> KAVESK_MP.exe && chmod 0755 KAVESK_MP.exe && ln -s NOTES CitizenFX.ini"},
        LeftByAnotherUser{"their_program_ini_link_and_folder",
                          "rm -f KAVESK_MP.exe CitizenFX.ini && printf '#!/bin/sh\\necho ran > RAN\\n' "
                          "> KAVESK_MP.exe && chmod 0755 KAVESK_MP.exe && ln -s NOTES CitizenFX.ini && "
                          "mkdir theirs && echo theirs > theirs/plugin.dll"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavesk::mpclient
