#pragma once
// The fixed description of the launcher that the window layer needs before anything else runs:
// identity, the one window, the page's content policy, the embedded files and icons, and the
// self-updater's settings. Built in memory; nothing is read from disk.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/page_assets.hpp"
#include "shell/window_config.hpp"

namespace kavesk {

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

AppContext build_app_context(PageFiles page, PageFiles icons);
// The window labelled exactly "main", if the context declares one.
const WindowConfig* find_main_window(const AppContext& context);
// What the window layer needs of the context to show the given window and serve its page.
ShellConfig shell_config(const AppContext& context, const WindowConfig& main_window);

}  // namespace kavesk
