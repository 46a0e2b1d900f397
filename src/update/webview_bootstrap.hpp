#pragma once
// Making sure the window's web engine can run before the window exists: the runtime check, and,
// when it is missing, the player's consent, the download of Microsoft's bootstrapper, its signature
// check and its installation. The signature check and the installer run also serve the Visual C++
// runtime installation.

#include <cstdint>
#include <filesystem>
#include <functional>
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
inline constexpr std::string_view MICROSOFT_SIGNER = "Microsoft Corporation";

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

// The bootstrapper's file for this process in the temporary folder.
std::filesystem::path webview2_bootstrapper_path(const platform::Platform& platform);

Status download_webview2_bootstrapper(const std::string& url, const std::filesystem::path& target,
                                      const Sleeper& sleep = sleep_for);

// The signer's name, or the reason the player reads.
Result<std::string> verify_microsoft_signature(platform::Platform& platform,
                                               const std::filesystem::path& file);

// The installer's exit code, or the reason the player reads.
Result<std::uint32_t> run_installer_and_wait(platform::Platform& platform, const std::filesystem::path& file,
                                             std::string_view arguments);

// Creates or empties the file and writes the bytes; the failure is the system's text.
Status write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// "0x" and eight upper-case hexadecimal digits.
std::string hex_code(std::uint32_t code);

}  // namespace kavesk::update
