#pragma once
// The one entry to a launch: refuse a second one, settle the session token the client will use
// (refreshing it through the account API when it is close to expiry), run the pipeline and say how
// it ended. The command turns that into the page's reply.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/app_state.hpp"
#include "core/cancel.hpp"
#include "core/events.hpp"
#include "launch/launch_status.hpp"
#include "launch/pipeline.hpp"

namespace kavesk::launch {

// A token with at least this much lifetime left (and a refresh token beside it) is used as it is.
inline constexpr std::uint64_t FRESH_TOKEN_SECONDS = 86401;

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
SettledSession settle_session(platform::Platform& platform, AppState& state,
                              const LaunchStatusReporter& reporter);

// How a launch ended, for the command to answer with.
struct Connected {};
struct AlreadyConnecting {};
// The session is gone: the page asks the player to sign in again.
struct SignInAgain {};
struct ConnectFailed {
  std::string text;
};
using ConnectOutcome = std::variant<Connected, AlreadyConnecting, Cancelled, SignInAgain, ConnectFailed>;

// What a launch works with.
struct LaunchServices {
  platform::Platform& platform;
  AppState& state;
  EventSink& events;
};

// The launch stops as a cancel when the player cancels it (through the running-launch slot) or when
// `shutdown` fires because the launcher closes.
ConnectOutcome connect_to_server(const LaunchServices& services, std::string_view server_address,
                                 const LaunchSteps& steps, std::stop_token shutdown = {});

}  // namespace kavesk::launch
