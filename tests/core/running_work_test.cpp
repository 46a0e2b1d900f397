#include "core/running_work.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace kavesk {
namespace {

using ::testing::ElementsAre;
using Json = nlohmann::json;

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex);
    sent.push_back(Json{{"event", std::string(event)}, {"payload", payload}});
  }
  std::vector<Json> sent;
  std::mutex mutex;
};

TEST(RunningWork, APageAskingMidwayReadsTheLatestOfEachEventAndTheEndCarriesTheAnswer) {
  RecordingSink page;
  RunningWork work(page);
  RunningWork::Run download = work.begin("gameDownload", Json{{"dir", "/games/RDR2"}});
  {
    RunningWork::Run install = work.begin("clientInstall", Json::object());
    install.emit("redm:download:progress", 10);
    download.emit("game:download:progress", Json{{"downloaded", 1}});
    install.emit("redm:download:progress", 42);
    download.emit("game:download:progress", Json{{"downloaded", 2}});

    EXPECT_EQ(work.running(), (Json{{{"args", {{"dir", "/games/RDR2"}}},
                                     {"events", {{"game:download:progress", {{"downloaded", 2}}}}},
                                     {"id", download.id()},
                                     {"work", "gameDownload"}},
                                    {{"args", Json::object()},
                                     {"events", {{"redm:download:progress", 42}}},
                                     {"id", install.id()},
                                     {"work", "clientInstall"}}}));
    install.end_failed("no answer");
    // A run the launcher abandons as it closes leaves the list without an end.
  }
  download.emit("game:download:progress", Json{{"downloaded", 3}});
  download.end(Json{{"ok", true}, {"gamePath", "/games/RDR2"}});
  download.end(Json{{"ok", false}});  // one end only

  EXPECT_EQ(work.running(), Json::array());
  std::vector<Json> ends;
  for (const auto& line : page.sent)
    if (line["event"] == "work:ended") ends.push_back(line["payload"]);
  EXPECT_THAT(ends, ElementsAre(Json{{"args", Json::object()},
                                     {"events", {{"redm:download:progress", 42}}},
                                     {"failure", "no answer"},
                                     {"id", 2},
                                     {"work", "clientInstall"}},
                                Json{{"args", {{"dir", "/games/RDR2"}}},
                                     {"events", {{"game:download:progress", {{"downloaded", 3}}}}},
                                     {"id", 1},
                                     {"reply", {{"gamePath", "/games/RDR2"}, {"ok", true}}},
                                     {"work", "gameDownload"}}));
  // Every event still reached the page as it was sent.
  EXPECT_EQ(page.sent.size(), 5u + 2u);
}

TEST(RunningWork, ARunThatNeverEndsLeavesQuietlyAndForgetsWhatItsStateWas) {
  RecordingSink page;
  RunningWork work(page);
  {
    RunningWork::Run update = work.begin("launcherUpdate", Json::object());
    update.emit("update:available", Json{{"version", "2.2.0"}});
    update.forget_events();
    EXPECT_EQ(work.running()[0]["events"], Json::object());
  }
  EXPECT_EQ(work.running(), Json::array());
  EXPECT_EQ(page.sent.size(), 1u);
}

TEST(RunningWork, KeepsTheLatestEndOfEachKindUntilAPageTakesIt) {
  RecordingSink page;
  RunningWork work(page);
  const auto ended_run = [&](std::string_view kind, Json reply) {
    RunningWork::Run run = work.begin(kind, Json::object());
    run.end(reply);
    return run.id();
  };
  const auto ids = [&] {
    std::vector<std::uint64_t> kept;
    for (const auto& end : work.ended()) kept.push_back(end["id"].get<std::uint64_t>());
    return kept;
  };
  const auto first_launch = ended_run("launch", Json{{"ok", true}});
  const auto install = ended_run("clientInstall", Json{{"ok", true}, {"replaced", 3}});
  EXPECT_THAT(ids(), ElementsAre(first_launch, install));
  // What is kept is the end as the page heard it.
  EXPECT_EQ(work.ended()[1], page.sent.back()["payload"]);

  const auto second_launch = ended_run("launch", Json{{"ok", false}, {"cancelled", true}});
  EXPECT_THAT(ids(), ElementsAre(install, second_launch));
  { RunningWork::Run abandoned = work.begin("clientVerify", Json::object()); }
  work.taken(install);
  work.taken(install);
  EXPECT_THAT(ids(), ElementsAre(second_launch));
  work.taken(second_launch);
  EXPECT_EQ(work.ended(), Json::array());
}

// The launcher's own update check runs for the process's whole life: it is no work of the player's,
// and a launcher that can show no window may end while it runs.
TEST(RunningWork, OnlyWorkThePlayerStartedIsHeldAsTheirs) {
  RecordingSink page;
  RunningWork work(page);
  EXPECT_FALSE(work.holds_players_work());
  RunningWork::Run update = work.begin(works::launcher_update, Json::object());
  EXPECT_FALSE(work.holds_players_work());
  {
    RunningWork::Run download = work.begin(works::game_download, Json::object());
    EXPECT_TRUE(work.holds_players_work());
    download.end(Json{{"ok", true}});
  }
  // Its end waits for a page, but nothing runs any more.
  EXPECT_EQ(work.ended().size(), 1u);
  EXPECT_FALSE(work.holds_players_work());
}

// The ends a launcher before this one kept come back as this one's own, under ids of this one's
// (none the same as a run of this launcher's), each kind's latest alone; what is no such end is
// passed over.
TEST(RunningWork, EndsKeptByAnEarlierLauncherAreKeptUntilAPageTakesThem) {
  RecordingSink page;
  RunningWork earlier(page);
  for (const auto kind : {works::game_download, works::client_install}) {
    RunningWork::Run run = earlier.begin(kind, Json{{"dir", "/games"}});
    run.emit("game:download:progress", Json{{"done", 5}});
    run.end(Json{{"ok", true}});
  }
  Json kept = earlier.ended();
  kept.push_back(Json{{"work", "rm -rf"}, {"reply", {{"ok", true}}}});
  kept.push_back(Json("gameDownload"));

  RunningWork work(page);
  RunningWork::Run running = work.begin(works::launch, Json::object());
  work.keep_ends(kept);
  const Json ended = work.ended();
  ASSERT_EQ(ended.size(), 2u);
  for (std::size_t n = 0; n < 2; ++n) {
    Json as_kept = kept[n];
    as_kept.erase("id");
    Json as_given = ended[n];
    EXPECT_NE(as_given["id"], running.id());
    as_given.erase("id");
    EXPECT_EQ(as_given, as_kept);
  }
  work.taken(ended[0]["id"].get<std::uint64_t>());
  EXPECT_EQ(work.ended().size(), 1u);
  // A later end of the same kind is what the player last asked for.
  {
    RunningWork::Run install = work.begin(works::client_install, Json::object());
    install.end(Json{{"ok", false}});
  }
  ASSERT_EQ(work.ended().size(), 1u);
  EXPECT_EQ(work.ended()[0]["reply"], (Json{{"ok", false}}));
  work.keep_ends(Json("no list"));
  EXPECT_EQ(work.ended().size(), 1u);
}

}  // namespace
}  // namespace kavesk
