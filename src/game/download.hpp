#pragma once
// The game download: plans the work folder, checks the free space, fetches every missing file in
// order (the game executable last, so a folder holding it is always complete), and turns the work
// folder into the game folder with one rename. Pausing stops it where it stands; the next run with
// the same folder fetches only what is missing. Progress goes to the page once a second.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancel.hpp"
#include "core/events.hpp"
#include "core/result.hpp"
#include "game/game_files.hpp"
#include "game/transfer.hpp"
#include "platform/platform.hpp"

namespace kavesk::game {

namespace fs = std::filesystem;

// What a download fetches and from where, and how it waits: the embedded list and the storage
// mirror in the product, a list and a local server of their own in tests.
struct GameSource {
  std::string list_text;
  std::string base_url;
  Sleeper retry_sleep = sleep_for;
  Sleeper tick_sleep = sleep_for;
  std::chrono::milliseconds tick_interval{1000};
};

GameSource production_game_source();

// 1234567890 → "1,2": gigabytes (10^9) with one decimal, a comma as the decimal sign.
std::string format_gigabytes(std::uint64_t bytes);

// The game executable goes last, everything else keeps the list's order.
void sort_download_list(std::vector<Object>& list);

struct DownloadRun {
  const platform::Platform& platform;
  const GameSource& source;
  std::stop_token pause;
  // Called once the counters hold what is on disk, before the first transfer.
  std::function<void()> planned;
};

// The game folder once every file is there (at once when the folder is already complete), or
// Cancelled when the pause ended the run.
Cancellable<fs::path> download_game(const fs::path& requested, DownloadCounters& counters,
                                    const DownloadRun& run);

// The smoothed speed the page shows; starts afresh after each retry wait.
struct SpeedState {
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> sample;
  double smoothed = 0;
};
// The payload of one "game:download:progress" event.
nlohmann::json progress_tick(SpeedState& speed, const DownloadCounters& counters,
                             std::chrono::steady_clock::time_point now);

// download_game with the page's progress events: the first once planning has counted what is on
// disk, then one every tick_interval until the run ends.
Cancellable<fs::path> download_game_reporting(const platform::Platform& platform, EventSink& events,
                                              const fs::path& requested, const GameSource& source,
                                              DownloadCounters& counters, std::stop_token pause);

}  // namespace kavesk::game
