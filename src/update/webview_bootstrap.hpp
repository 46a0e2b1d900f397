#pragma once
// Making sure the window's web engine can run before the window exists: the runtime check, and,
// when it is missing, the player's consent, the download of Microsoft's bootstrapper, its signature
// check and its installation.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/result.hpp"
#include "platform/platform.hpp"

namespace kavesk::update {

enum class StartUp { go_on, stop };
enum class MessageIcon { information, error };

// A modal OK/Cancel box with the caption "KAVESK", no owner, brought to the front; true for OK.
using AskOkCancel = std::function<bool(const std::string& text, MessageIcon icon)>;

inline constexpr std::string_view BROWSER_FOLDER_VARIABLE = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
inline constexpr std::string_view WEBVIEW2_PAGE_URL =
    "https://developer.microsoft.com/microsoft-edge/webview2";

struct Webview2Bootstrap {
  platform::Platform& platform;
  AskOkCancel ask_ok_cancel;
  std::string bootstrapper_url;
  // The retry waits of the download and the pause after the installer.
  Sleeper sleep = sleep_for;
};

// Nothing when the runtime is usable, else the loader's text.
std::optional<std::string> webview2_runtime_version(platform::Platform& platform);

StartUp ensure_webview2(const Webview2Bootstrap& bootstrap);

// The bootstrapper's file name for this process.
std::string webview2_bootstrapper_name(const platform::Platform& platform);

// The bootstrapper in an installer file of its own, or the reason the player reads.
Result<std::unique_ptr<platform::InstallerFile>> download_webview2_bootstrapper(
    const platform::Platform& platform, const std::string& url, const Sleeper& sleep = sleep_for);

}  // namespace kavesk::update
