#pragma once
// The launcher keeps itself current in the background: it asks the update feed for another
// version, downloads the installer, checks its minisign signature, and starts it once the player is
// not busy with the game or the client; the launcher then ends so the installer can replace it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/events.hpp"
#include "core/gate.hpp"
#include "core/result.hpp"
#include "delivery/installer_download.hpp"
#include "net/http.hpp"
#include "platform/platform.hpp"

namespace kavesk::update {

// The entry of the feed's `platforms` this build installs from. A Linux build of the installer
// would be published under "linux-x86_64".
inline constexpr std::string_view UPDATE_PLATFORM_KEY = "windows-x86_64";

inline constexpr std::chrono::seconds UPDATE_INTERVAL{1800};
inline constexpr std::chrono::seconds RESTART_PROBE_INTERVAL{60};
// Lets the page show that the update is ready before the window goes away.
inline constexpr std::chrono::seconds READY_TO_INSTALL_DELAY{4};
// A feed is a small JSON document; a reply that is still coming after this long is not one.
inline constexpr std::chrono::seconds FEED_DEADLINE{60};
inline constexpr std::size_t FEED_SIZE_LIMIT = 1 << 20;
// The installer is fetched while game downloads are refused; an installer of a few megabytes arrives
// in minutes even on a slow line, and one still coming after this long is given up (the next
// attempt comes anyway) so that the refusal does not last as long as a stalling host likes.
inline constexpr std::chrono::minutes INSTALLER_DEADLINE{15};

// What the self-update is given of the running launcher.
struct UpdateContext {
  platform::Platform& platform;
  EventSink& events;
  // Held from a found update until its installer has started; a game download refuses meanwhile.
  Gate& launcher_update_gate;
  // Only probed: a client install or update holds it.
  Gate& client_install_gate;
  std::function<bool()> game_download_active;
  // The installer runs on its own and needs the launcher gone: the launcher ends with code 0.
  std::function<void()> end_launcher;
  // The installer did its work in place: the launcher starts again.
  std::function<void()> restart_launcher;
};

struct SelfUpdateSettings {
  std::string current_version;
  std::vector<std::string> endpoints;  // tried in order
  // The minisign public key file (comment line and key line), base64-encoded as one text. Empty
  // means no key: every installer is then refused.
  std::string pubkey;
  std::string install_mode;  // "passive", "quiet" or "basicUi"
  Sleeper sleep = sleep_for;
  std::chrono::milliseconds feed_deadline = FEED_DEADLINE;
  std::uint64_t installer_size_limit = delivery::INSTALLER_SIZE_LIMIT;
  std::chrono::milliseconds installer_deadline = INSTALLER_DEADLINE;
};

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;
  std::string build;
  bool operator==(const SemanticVersion&) const = default;
};

std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Any difference is an update, a lower version included: the feed decides what runs.
bool allow_any_version_change(const SemanticVersion& current, const SemanticVersion& offered);

struct FeedRelease {
  std::string version;
  std::string url;
  std::string signature;
};

// None when the feed offers no other version than the current one.
Result<std::optional<FeedRelease>> read_update_feed(std::string_view body, const SemanticVersion& current,
                                                    std::string_view platform_key = UPDATE_PLATFORM_KEY);

// Connection time-out 10 s, 30 s of silence between reads, no limit on the whole request (the
// feed's own request adds FEED_DEADLINE, the installer's INSTALLER_DEADLINE).
net::HttpClientOptions updater_http_timeouts(net::HttpClientOptions options);

// Checks the installer's bytes against the feed's signature (the minisign text, or its base64 form).
Status verify_update_signature(std::string_view pubkey, std::string_view signature, std::string_view bytes);

// The player is busy: a client install or update holds its gate, a game download runs, or the game
// runs.
bool update_restart_blocked(const UpdateContext& context);

// Returns once nothing blocks a restart, asking again every 60 s; false when stopped first.
bool wait_until_restart_allowed(const UpdateContext& context, const Sleeper& sleep, std::stop_token stop);

// The background task: an attempt whenever nothing blocks, then 30 minutes of sleep, until the
// launcher ends (it ends or restarts the launcher itself once the installer has started).
void run_launcher_update(const UpdateContext& context, const SelfUpdateSettings& settings,
                         std::stop_token stop);

}  // namespace kavesk::update
