#pragma once
// Following the started client until the game window is up. The client writes its stage into
// status.json, the id of the process that owns the game window into `ready`, and the game's id into
// `game-pid`, all in a folder the launcher makes for the launch and names in the client's
// environment.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancel.hpp"
#include "core/result.hpp"
#include "launch/launch_status.hpp"
#include "launch/outcome.hpp"
#include "platform/platform.hpp"

namespace kavesk::launch {

inline constexpr std::string_view GAME_WINDOW_CLASS = "sgaWindow";

// A new folder in the temporary folder, the player's alone (0700) whatever the umask.
Result<std::filesystem::path> create_launch_dir(const platform::Platform& platform);

// Removes the progress files (the client's temporary names too) and then the folder, which stays
// when the client left anything else in it. Every failure is ignored.
class LaunchProgressGuard {
 public:
  explicit LaunchProgressGuard(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~LaunchProgressGuard();
  LaunchProgressGuard(const LaunchProgressGuard&) = delete;
  LaunchProgressGuard& operator=(const LaunchProgressGuard&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// The client's content of status.json.
struct Snapshot {
  std::optional<std::string> title;
  std::optional<std::string> detail;
  std::optional<std::uint8_t> percent;
  std::optional<std::string> error;

  static Result<Snapshot> read(const nlohmann::json& value);
};

// A process id written by the client: decimal, one optional '+', white space around. An id of 0
// names no process (on every system it would widen the search to the whole machine), so it is none;
// so is a file that is not a regular file of the player's.
std::optional<std::uint32_t> read_pid_file(const std::filesystem::path& path);

std::string translate_client_stage(std::string_view text);
// "{text} {m}:{ss}" for the seconds spent waiting for the window.
std::string wait_status_text(std::uint64_t seconds);

// Grows the set with every descendant and gives the ids of its client processes, in snapshot order.
std::vector<std::uint32_t> collect_client_pids(const platform::Platform& platform,
                                               std::set<std::uint32_t>& pids);

bool focus_game_window(platform::Platform& platform, std::uint32_t pid, bool show_when_hidden);

struct FollowClock {
  Sleeper sleep = sleep_for;
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// Started, cancelled, or a shown failure.
LaunchResult follow_client_launch(platform::Platform& platform, platform::ChildProcess& client,
                                  const std::filesystem::path& launch_dir,
                                  const LaunchStatusReporter& reporter, std::stop_token cancel,
                                  const FollowClock& clock = {});

}  // namespace kavesk::launch
