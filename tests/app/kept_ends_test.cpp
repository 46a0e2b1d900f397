#include "app/kept_ends.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/fake/fake_platform.hpp"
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

}  // namespace
}  // namespace kavesk
