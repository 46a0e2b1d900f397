#pragma once
// From "Играть" to a game window in front: end leftovers of an earlier run, check the client and
// the game folder, update the client, make sure of the Visual C++ runtime, clear caches, write the
// server's build settings, start the client and follow it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "core/cancel.hpp"
#include "launch/launch_status.hpp"
#include "launch/outcome.hpp"
#include "launch/progress.hpp"
#include "launch/server_settings.hpp"
#include "launch/vc_runtime.hpp"

namespace kavesk::launch {

// The steps a launch is given rather than owning: the client update (it holds the client install
// gate while it runs, fails with the text the player sees and ends as Cancelled on a cancel), and the
// clocks and addresses that tests replace.
struct LaunchSteps {
  std::function<CancellableStatus(const LaunchStatusReporter& reporter, std::stop_token cancel)>
      update_client;
  std::string vc_redist_url;
  ServerSettingsFetch server;
  FollowClock clock;
};

// The steps of a running launcher.
LaunchSteps default_launch_steps();

// Ends game and client processes and everything they started; gives whether anything was found.
bool kill_game_processes(platform::Platform& platform, const FollowClock& clock = {});

Result<std::filesystem::path> require_client_exe(const std::optional<std::filesystem::path>& exe);

LaunchResult run_launch_pipeline(platform::Platform& platform, const AppState& state,
                                 std::string_view address, std::string_view token,
                                 const LaunchStatusReporter& reporter, std::stop_token cancel,
                                 const LaunchSteps& steps);

}  // namespace kavesk::launch
