#pragma once
// Fetching an installer (the launcher's own, the web view's bootstrapper, the Visual C++ runtime):
// streamed by the transfer engine straight into a private installer file, never held whole in
// memory, refused past the size it may have, its progress in whole percents. What is then checked
// and run is that file.

#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/progress.hpp"
#include "net/http.hpp"
#include "platform/platform.hpp"

namespace kavesk::delivery {

// Far above any installer the launcher fetches; a reply past it is no installer.
inline constexpr std::uint64_t INSTALLER_SIZE_LIMIT = 1ull << 30;

struct InstallerSource {
  std::string url;
  net::Headers headers;
  net::HttpClientOptions client;
  // Retried after transient failures with send_with_retry's waits; else one attempt.
  bool retried = false;
  Sleeper sleep = sleep_for;
  // A reply of another status than 200 fails; else its body is kept whatever its status, and the
  // signature check that follows refuses an error page.
  bool success_status_only = true;
  std::uint64_t size_limit = INSTALLER_SIZE_LIMIT;
};

struct InstallerFetchFailure {
  enum class Kind { status, transfer, file, cancelled };
  Kind kind = Kind::transfer;
  long status = 0;   // of a refused reply
  std::string text;  // the network failure's chain, or the system's text for the file
};

inline bool is_cancel(const InstallerFetchFailure& failure) {
  return failure.kind == InstallerFetchFailure::Kind::cancelled;
}

using FetchedInstaller = std::expected<std::unique_ptr<platform::InstallerFile>, InstallerFetchFailure>;

// Into a fresh installer file named `name`; the file comes back finished, ready to be checked and
// run. `progress` hears the bytes received once a reply states its length.
FetchedInstaller fetch_installer(const platform::Platform& platform, std::string_view name,
                                 const InstallerSource& source, PercentReporter* progress,
                                 std::stop_token stop);

}  // namespace kavesk::delivery
