#pragma once
// The one entry to a launch: refuse a second one, settle the session token the client will use
// (refreshing it through the account API when it is close to expiry), run the pipeline and turn its
// outcome into the command's reply.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "commands/app.hpp"
#include "launch/launch_status.hpp"
#include "launch/pipeline.hpp"

namespace kavesk::launch {

// A token with at least this much lifetime left (and a refresh token beside it) is used as it is.
inline constexpr std::uint64_t FRESH_TOKEN_SECONDS = 86401;

// Frees the running-launch slot however the launch ends.
class ActiveLaunchGuard {
 public:
  explicit ActiveLaunchGuard(AppState& state) : state_(state) {}
  ~ActiveLaunchGuard();
  ActiveLaunchGuard(const ActiveLaunchGuard&) = delete;
  ActiveLaunchGuard& operator=(const ActiveLaunchGuard&) = delete;

 private:
  AppState& state_;
};

// What settling the session comes to: a token to launch with, no usable session, or a text.
struct SessionToken {
  std::string token;
};
struct NoUsableSession {};
struct SessionFailure {
  std::string text;
};
using SettledSession = std::variant<SessionToken, NoUsableSession, SessionFailure>;

// Holds the session lock for the whole of it, the refresh request included.
SettledSession settle_session(App& app, const LaunchStatusReporter& reporter);

nlohmann::json connect_to_server(App& app, std::string_view server_address, const LaunchSteps& steps);

}  // namespace kavesk::launch
