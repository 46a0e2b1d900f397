#pragma once
// The client closes at start when the system's Visual C++ runtime is older than the toolset it was
// built with: check before every start and install Microsoft's redistributable when needed.

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/result.hpp"
#include "launch/launch_status.hpp"
#include "platform/platform.hpp"

namespace kavesk::launch {

struct RuntimeVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;

  auto operator<=>(const RuntimeVersion&) const = default;
  std::string text() const;
};

inline constexpr RuntimeVersion LOWEST_REQUIRED_RUNTIME{14, 44};
inline constexpr std::array<std::string_view, 3> VC_RUNTIME_DLLS = {"msvcp140.dll", "vcruntime140.dll",
                                                                    "vcruntime140_1.dll"};

struct RuntimeProblem {
  std::string dll;
  std::optional<RuntimeVersion> installed;  // none: missing or no readable version

  bool operator==(const RuntimeProblem&) const = default;
};

std::optional<RuntimeVersion> pe_linker_version(const std::filesystem::path& file);
bool is_client_binary_name(std::string_view file_name);
std::vector<RuntimeProblem> check_vc_runtime_dlls(const platform::Platform& platform,
                                                  RuntimeVersion required);

struct RequiredRuntime {
  RuntimeVersion version;
  std::vector<RuntimeProblem> problems;
};
RequiredRuntime required_vcredist_version(const platform::Platform& platform,
                                          const std::filesystem::path& client_dir);

// Success, Cancelled (only during the download), or the text the player reads. The redistributable
// is fetched from `download_url`.
CancellableStatus ensure_vc_runtime(platform::Platform& platform, const std::filesystem::path& client_dir,
                                    const LaunchStatusReporter& reporter, std::stop_token cancel,
                                    const std::string& download_url);

std::string vc_redist_download_url();

}  // namespace kavesk::launch
