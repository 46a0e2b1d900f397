#include "app/kept_ends.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include "app/app_state_setup.hpp"
#include "core/settings.hpp"
#include "core/unique_fd.hpp"
#include "platform/fake/fake_platform.hpp"
#include "support/patience.hpp"
#include "support/temp_dir.hpp"

namespace kavesk {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class NoPage final : public EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

// A launcher that ends because it can show no window leaves the ends no page showed for the next
// start, which shows them once: the file goes as it is read.
TEST(KeptEnds, WhatNoPageShowedReachesTheNextStartOnce) {
  test::TempDir dir;
  platform::FakePlatform platform(dir.path());
  NoPage page;
  RunningWork ended_without_window(page);
  {
    RunningWork::Run download =
        ended_without_window.begin(works::game_download, Json{{"dir", "/games/RDR2"}});
    download.end(Json{{"ok", true}, {"gamePath", "/games/RDR2"}});
  }
  keep_unshown_ends(platform, ended_without_window);
  ASSERT_TRUE(fs::exists(kept_ends_path(platform)));

  RunningWork next(page);
  take_kept_ends(platform, next);
  ASSERT_EQ(next.ended().size(), 1u);
  EXPECT_EQ(next.ended()[0]["work"], "gameDownload");
  EXPECT_EQ(next.ended()[0]["reply"], (Json{{"ok", true}, {"gamePath", "/games/RDR2"}}));
  EXPECT_FALSE(fs::exists(kept_ends_path(platform)));

  RunningWork after(page);
  take_kept_ends(platform, after);
  EXPECT_EQ(after.ended(), Json::array());
}

// Nothing to keep leaves nothing behind, and what an earlier launcher kept goes with it; a file that
// is no list of ends gives nothing.
TEST(KeptEnds, NothingToKeepLeavesNoFileAndABrokenFileGivesNothing) {
  test::TempDir dir;
  platform::FakePlatform platform(dir.path());
  NoPage page;
  RunningWork work(page);
  test::write_file(kept_ends_path(platform), "[{\"work\":");
  keep_unshown_ends(platform, work);
  EXPECT_FALSE(fs::exists(kept_ends_path(platform)));

  test::write_file(kept_ends_path(platform), "[{\"work\":");
  take_kept_ends(platform, work);
  EXPECT_EQ(work.ended(), Json::array());
  EXPECT_FALSE(fs::exists(kept_ends_path(platform)));
}

// What stands at the names of the start's files in the data folder is read only when it is a regular
// file of the player's: not through a link, not another user's, and a FIFO holds up nothing. It is
// left as it is.
TEST(StartReads, OnlyRegularFilesOfThePlayersOwnWithoutWaiting) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root";
  NoPage page;
  std::string ends_text;
  {
    test::TempDir scratch;
    platform::FakePlatform elsewhere(scratch.path());
    RunningWork work(page);
    work.begin(works::game_download, Json::object()).end(Json{{"ok", false}, {"error", "их ошибка"}});
    keep_unshown_ends(elsewhere, work);
    ends_text = test::read_file(kept_ends_path(elsewhere));
  }
  const std::pair<const char*, std::string> files[] = {{"config.json", R"({"clientDir":"/their/client"})"},
                                                       {"unshown-ends.json", ends_text}};
  const char* const kinds[] = {"fifo", "link", "other_users_file"};
  for (const auto& [name, text] : files) {
    for (const std::string kind : kinds) {
      const std::string what = std::string(name) + " as " + kind;
      test::TempDir dir;
      platform::FakePlatform platform(dir.path());
      const fs::path data = platform.roaming_data_dir() / "KAVESK";
      fs::create_directories(data);
      ::chmod(data.c_str(), 0700);
      const fs::path at = data / name;
      if (kind == "fifo") {
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      } else if (kind == "link") {
        test::write_file(dir / "elsewhere", text);
        fs::create_symlink(dir / "elsewhere", at);
      } else {
        test::write_file(at, text);
        ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
      }
      const auto before = fs::symlink_status(at).type();

      auto reads = std::async(std::launch::async, [&] {
        RunningWork work(page);
        const auto state = build_app_state_without_session(platform);
        take_kept_ends(platform, work);
        return std::make_pair(settings_snapshot(*state), work.ended());
      });
      if (reads.wait_for(test::patience(std::chrono::seconds(10))) != std::future_status::ready) {
        ADD_FAILURE() << what << ": the start waits on it";
        // A writer that comes and goes lets each read that waits on it on.
        while (reads.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
          const UniqueFd writer(::open(at.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      }
      const auto [settings, ends] = reads.get();
      EXPECT_EQ(settings_text(settings), settings_text(LauncherSettings{})) << what;
      EXPECT_EQ(ends, Json::array()) << what;
      EXPECT_EQ(fs::symlink_status(at).type(), before) << what;
      if (kind != "fifo") {
        EXPECT_EQ(fs::exists(at) ? test::read_file(at) : "(gone)", text) << what;
      }
    }
  }
}

}  // namespace
}  // namespace kavesk
