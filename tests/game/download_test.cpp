// The whole download through the command's body: planning, progress, pause and resume, refusals.

#include "game/download.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "commands/game_download.hpp"
#include "core/settings.hpp"
#include "game/download_target.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fault_server.hpp"

namespace kavesk::game {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

// Bytes cycle through seed..seed+6, so a truncated or shifted file fails the content comparison.
std::string bytes_of(std::size_t n, char seed) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(seed + i % 7);
  return out;
}

struct Entry {
  std::string path;
  std::string content;
  std::string etag;
};

class GameDownload : public test::AppFixture {
 protected:
  // Each entry is served by the fault server at its path with its etag. The list text is built
  // from the same entries, so sizes always match the content.
  GameDownload() {
    entries = {{"x64/a/b.rpf", bytes_of(3000, 'a'), "11111111111111111111111111111111"},
               {"RDR2.exe", bytes_of(500, 'k'), "22222222222222222222222222222222-7"},
               {"common_0.rpf", bytes_of(20000, 'r'), "33333333333333333333333333333333"}};
    std::string text = "[\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      mirror.put("/bucket/game/" + e.path, e.content, e.etag);
      text += "  {\"path\":\"" + e.path + "\",\"size\":" + std::to_string(e.content.size()) + ",\"etag\":\"" +
              e.etag + "\"}" + (i + 1 < entries.size() ? ",\n" : "\n");
    }
    text += "]\n";
    source.list_text = text;
    source.base_url = mirror.url("/bucket/game/");
    // retry_sleep returns at once unless a stop was requested, so retries add no waiting.
    source.retry_sleep = [](std::chrono::milliseconds, std::stop_token t) { return !t.stop_requested(); };
    source.tick_interval = 20ms;
    target = dir / "games" / "RedDeadRedemption2";
    fs::create_directories(dir / "games");
    // The work folder is named from the first 12 characters of the list's token. Tests that
    // prepare it by hand depend on this name.
    work = dir / "games" / ("KAVESK загрузка игры " + list_token(text).substr(0, 12));
  }

  nlohmann::json download() { return commands::run_game_download(app, target, source); }

  std::vector<Entry> entries;
  test::FaultServer mirror;
  GameSource source;
  fs::path target, work;
};

TEST_F(GameDownload, FetchesEveryFileTheExecutableLastAndRemembersTheFolder) {
  const auto reply = download();
  EXPECT_EQ(reply, (nlohmann::json{{"gamePath", target.string()}, {"ok", true}}));
  for (const auto& e : entries) EXPECT_EQ(read_file(target / e.path), e.content) << e.path;
  EXPECT_EQ(read_download_marker(target), list_token(source.list_text));
  EXPECT_FALSE(fs::exists(work));
  const auto seen = mirror.requests();
  // There is one request per file with no repeats, and the executable is fetched last.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.back().path, "/bucket/game/RDR2.exe");
  EXPECT_EQ(settings_snapshot(state).gameDirs, std::vector<fs::path>{target});
  const auto events = this->events("game:download:progress");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(
      events.front(),
      (nlohmann::json{{"bytesPerSecond", 0}, {"downloaded", 0}, {"retrying", false}, {"total", 23500}}));
  EXPECT_FALSE(app.game_download_slot.running());
  EXPECT_FALSE(app.launcher_update_gate.busy());
}

TEST_F(GameDownload, APausedDownloadContinuesWhereItStopped) {
  mirror.slow_down(200, 5ms);
  // The download runs on another thread so this one can send the pause command.
  auto first = std::async(std::launch::async, [this] { return download(); });
  // Wait until part of the game is on disk, then pause through the page's command.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(work / "x64" / "a" / "b.rpf"); }));
  ASSERT_TRUE(call("game_pause_download"));
  const auto paused = first.get();
  EXPECT_EQ(paused["paused"], true);
  EXPECT_EQ(paused["ok"], false);
  EXPECT_TRUE(paused["error"].is_null());
  // The bytes kept cover at least the first file's 3000, which was already on disk when the pause
  // was sent.
  const std::uint64_t kept = paused["downloaded"];
  EXPECT_GE(kept, 3000u);
  EXPECT_EQ(paused["total"], 23500);
  // While paused, the files stay in the work folder and the target is not created.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(app.game_download_slot.running());

  const auto events_before = events("game:download:progress").size();
  mirror.slow_down(1 << 20, 0ms);
  EXPECT_EQ(download()["ok"], true);
  for (const auto& e : entries) EXPECT_EQ(read_file(target / e.path), e.content) << e.path;
  // The resumed download's first progress event starts from at least the bytes kept, not from
  // zero.
  EXPECT_GE(events("game:download:progress").at(events_before)["downloaded"].get<std::uint64_t>(), kept);
  // Nothing that reached the disk was fetched again.
  std::size_t fetched_first_file = 0;
  for (const auto& r : mirror.requests()) fetched_first_file += r.path == "/bucket/game/x64/a/b.rpf";
  EXPECT_EQ(fetched_first_file, 1u);
}

TEST_F(GameDownload, RetryingShowsInProgressWithNoSpeed) {
  // Three 500 responses force retries. Each retry then waits 60 ms, longer than the 20 ms tick, so
  // progress events fire during the retry.
  mirror.queue(test::Fault::status_500, 3);
  source.retry_sleep = [](std::chrono::milliseconds, std::stop_token t) {
    return !t.stop_requested() && sleep_for(60ms, t);
  };
  EXPECT_EQ(download()["ok"], true);
  bool seen_retrying = false;
  for (const auto& e : events("game:download:progress")) {
    if (e["retrying"] == true) {
      seen_retrying = true;
      EXPECT_EQ(e["bytesPerSecond"], 0);
    }
  }
  EXPECT_TRUE(seen_retrying);
}

TEST_F(GameDownload, ASecondDownloadIsRefusedAndTheFirstGoesOn) {
  // Holding the slot stands in for a running download. The refused call must neither replace nor
  // cancel it, and must contact the mirror not at all.
  const auto first = app.game_download_slot.claim();
  EXPECT_EQ(download(), (nlohmann::json{{"error", "Загрузка игры уже идёт"}, {"ok", false}}));
  EXPECT_EQ(app.game_download_slot.watch(), first.watch());
  EXPECT_FALSE(first->cancelled());
  EXPECT_TRUE(mirror.requests().empty());
}

// A download that ends in an exception (here thrown from the wait before a retry) frees what it held:
// a slot left claimed would refuse every later download and keep the launcher's update waiting.
TEST_F(GameDownload, AnExceptionLeavesTheSlotAndTheGateFree) {
  mirror.queue(test::Fault::status_500);
  // One 500 response leads to a retry, whose wait throws. The exception must leave download()
  // without leaving anything held.
  source.retry_sleep = [](std::chrono::milliseconds, std::stop_token) -> bool {
    throw std::runtime_error("out of memory");
  };
  EXPECT_THROW(download(), std::runtime_error);
  EXPECT_FALSE(app.game_download_slot.running());
  EXPECT_FALSE(app.launcher_update_gate.busy());

  // Restoring a normal wait shows that a later download can claim the slot again.
  source.retry_sleep = [](std::chrono::milliseconds, std::stop_token t) { return !t.stop_requested(); };
  EXPECT_EQ(download()["ok"], true);
}

TEST_F(GameDownload, NoDownloadStartsWhileTheLauncherUpdatesItself) {
  // While the permit is held, the download is refused before the slot is ever claimed.
  auto permit = app.launcher_update_gate.try_acquire();
  EXPECT_EQ(download(),
            (nlohmann::json{{"error", "Дождитесь окончания обновления лаунчера и продолжите загрузку игры"},
                            {"ok", false}}));
  EXPECT_FALSE(app.game_download_slot.running());
}

TEST_F(GameDownload, FreeSpaceMustCoverWhatIsMissing) {
  // 500 bytes of the last file already sit in a work folder marked for this list. What remains is
  // 23500 − 500 = 23000 bytes.
  write_file(work / "common_0.rpf.kavesk-part", entries[2].content.substr(0, 500));
  fs::create_directories(work);
  write_file(work / DOWNLOAD_MARKER_NAME, list_token(source.list_text));
  // One byte short of what remains is refused, while exactly 23000 passes below.
  platform.free_bytes = 23000 - 1;
  auto reply = download();
  EXPECT_EQ(reply["error"], "Недостаточно места. Нужно 0,0 ГБ, свободно 0,0 ГБ");
  // A space refusal is not a pause.
  EXPECT_EQ(reply["paused"], false);
  // The folders of the list were made during planning, before the check.
  EXPECT_TRUE(fs::is_directory(work / "x64" / "a"));
  platform.free_bytes = 23000;
  EXPECT_EQ(download()["ok"], true);
  platform.free_bytes.reset();
}

TEST_F(GameDownload, UnknownFreeSpaceIsRefused) {
  platform.free_bytes.reset();
  // If free space cannot be read, the download is refused before any request.
  EXPECT_EQ(download()["error"], "Не удалось проверить свободное место");
  EXPECT_TRUE(mirror.requests().empty());
}

TEST_F(GameDownload, AFinishedFolderIsRecognisedWithoutNetwork) {
  ASSERT_EQ(download()["ok"], true);
  const auto before = mirror.requests().size();
  EXPECT_EQ(download()["ok"], true);
  // A finished target is recognised from disk, so no request is made.
  EXPECT_EQ(mirror.requests().size(), before);
}

// Only a transfer that the pause really ended replies paused: a folder that is complete when the
// launcher closes is a finished download, and the list of copies keeps it.
TEST_F(GameDownload, AFolderCompleteAtShutdownRepliesDoneAndIsRemembered) {
  ASSERT_EQ(download()["ok"], true);
  // Clearing the saved folders shows whether the run at shutdown remembers the target again.
  ASSERT_TRUE(update_settings(state, platform, [](LauncherSettings& s) { s.gameDirs.clear(); }));
  std::stop_source shutdown;
  // The stop is requested before the call, so it is already set when the download begins.
  shutdown.request_stop();
  EXPECT_EQ(commands::run_game_download(app, target, source, shutdown.get_token()),
            (nlohmann::json{{"gamePath", target.string()}, {"ok", true}}));
  EXPECT_EQ(settings_snapshot(state).gameDirs, std::vector<fs::path>{target});
}

TEST_F(GameDownload, AWorkFolderOfAnotherListIsRefused) {
  fs::create_directories(work);
  // A marker with another list's token makes the work folder count as taken.
  write_file(work / DOWNLOAD_MARKER_NAME, std::string(64, 'f'));
  EXPECT_EQ(download()["error"], "Папка для скачивания уже занята. Выберите другое место");
}

TEST_F(GameDownload, AFolderThatAppearedMeanwhileIsNeverReplaced) {
  // The retry wait creates the target while the download is running. At the end the target must be
  // kept as it is, and the work folder must keep its marker.
  source.retry_sleep = [this](std::chrono::milliseconds, std::stop_token) {
    fs::create_directories(target / "mine");
    return true;
  };
  mirror.queue(test::Fault::status_500);
  const auto reply = download();
  EXPECT_TRUE(reply["error"].get<std::string>().starts_with("Не удалось завершить установку в " +
                                                            target.string() + ". "))
      << reply;
  EXPECT_TRUE(fs::exists(target / "mine"));
  EXPECT_EQ(read_download_marker(work), list_token(source.list_text));
}

TEST_F(GameDownload, ListPathsThatLeaveTheFolderAreRefused) {
  // These paths cover a parent step, an empty segment, backslashes, a trailing dot and an absolute
  // path.
  for (const std::string path : {"../evil.rpf", "x64//a.rpf", "a\\\\b.rpf", "dot.", "/etc/x"}) {
    source.list_text = "[\n  {\"path\":\"" + path + "\",\"size\":1,\"etag\":\"e\"}\n]\n";
    EXPECT_EQ(download()["error"], "Некорректный путь в списке файлов игры") << path;
  }
}

TEST(GameDownloadFormats, GigabytesHaveOneDecimalAndAComma) {
  // Sizes are divided by 10^9, not 2^30: 1234567890 gives 1,2, while dividing by 2^30 would give
  // 1,1.
  EXPECT_EQ(format_gigabytes(1'234'567'890), "1,2");
  EXPECT_EQ(format_gigabytes(0), "0,0");
  EXPECT_EQ(format_gigabytes(128'431'224'311), "128,4");
}

TEST(GameDownloadFormats, TheExecutableGoesLastAndTheRestKeepTheirOrder) {
  // The executable is matched regardless of case and moved to the end. The other entries stay in
  // the order b, a, c.
  std::vector<Object> list{{"b", 1, ""}, {"rdr2.EXE", 1, ""}, {"a", 1, ""}, {"c", 1, ""}};
  sort_download_list(list);
  EXPECT_EQ(list[0].path, "b");
  EXPECT_EQ(list[1].path, "a");
  EXPECT_EQ(list[3].path, "rdr2.EXE");
}

TEST(GameDownloadProgress, SpeedIsSmoothedAndDropsToZeroWhileRetrying) {
  DownloadCounters counters;
  counters.total = 10'000'000;
  SpeedState speed;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(progress_tick(speed, counters, t0)["bytesPerSecond"], 0);
  counters.downloaded = 1000;
  // The first measured interval gives 1000 bytes in 1 s, which is 1000 bytes per second.
  EXPECT_EQ(progress_tick(speed, counters, t0 + 1s)["bytesPerSecond"], 1000);
  counters.downloaded = 3000;
  EXPECT_EQ(progress_tick(speed, counters, t0 + 2s)["bytesPerSecond"], 1300);  // 0.7 × 1000 + 0.3 × 2000
  counters.retrying = true;
  counters.downloaded = 4000;
  // While retrying, the speed reads 0 even though 1000 more bytes arrived.
  EXPECT_EQ(progress_tick(speed, counters, t0 + 3s)["bytesPerSecond"], 0);
  counters.retrying = false;
  counters.downloaded = 9000;
  // After the retry the sample is taken unsmoothed: 9000 − 4000 over 1 s gives 5000.
  EXPECT_EQ(progress_tick(speed, counters, t0 + 4s)["bytesPerSecond"], 5000);  // starts afresh
}

}  // namespace
}  // namespace kavesk::game
