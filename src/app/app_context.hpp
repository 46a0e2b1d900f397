#pragma once
// The fixed description of the launcher that the window layer needs before anything else runs:
// identity, the one window, the page's content policy, the embedded files and icons, and the
// self-updater's settings. Built in memory; nothing is read from disk.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/page_assets.hpp"

namespace kavesk {

struct WindowConfig {
  std::string label;
  std::string page;  // a path of the embedded files
  std::string title;
  std::string class_name;  // WM_CLASS; the second start finds the running launcher by it
  int width = 0;           // logical pixels
  int height = 0;
  bool centered = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool file_drop = true;
  std::array<std::uint8_t, 4> background{255, 255, 255, 255};  // RGBA
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string install_mode;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  PageFiles page;
  PageFiles icons;
  UpdaterConfig updater;
};

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view LAUNCHER_WINDOW_CLASS = "KAVESKLauncherWindow";
// Where the page's command calls travel. The bridge posts them as script messages rather than
// fetches, so the policy names this origin only to keep the page's own connections at none.
inline constexpr std::string_view IPC_ORIGIN = "ipc://localhost";
// Replaced in the served index.html by a fresh nonce on every load.
inline constexpr std::string_view STYLE_NONCE_PLACEHOLDER = "__KAVESK_STYLE_NONCE__";

AppContext build_app_context(PageFiles page, PageFiles icons);
// The window labelled exactly "main", if the context declares one.
const WindowConfig* find_main_window(const AppContext& context);

// The policy the page is served under: the context's policy with the script bundle's hash added to
// the script sources and the style nonce to the style sources.
std::string page_policy(std::string_view policy, std::string_view script_hash, std::string_view style_nonce);
// 128 random bits, base64.
std::string fresh_style_nonce();
std::string fill_style_nonce(std::string html, std::string_view nonce);

}  // namespace kavesk
