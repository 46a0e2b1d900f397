#pragma once
// The session a start of the launcher runs in, as far as a window needs it. A later start hands the
// running launcher its own (the player logged in again, the display manager came back on another
// number), and the next window starts there. Only the variables a window needs of its session are
// carried, never the whole environment: what the running launcher was started with (its files, its
// hosts, its locale) stays its own.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kavesk {

// Each variable of the list with its value in that start; none where it is unset there, so that a
// window started for an X session does not carry the Wayland socket of the session before.
using DisplayEnv = std::map<std::string, std::optional<std::string>>;

// What a window needs of its session: the display (X or Wayland) and its key, and the session bus the
// tray and the desktop's portals are reached through.
inline constexpr std::array<std::string_view, 6> DISPLAY_VARIABLES{
    "DISPLAY",          "WAYLAND_DISPLAY",          "XAUTHORITY",
    "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP",
};

inline bool is_display_variable(std::string_view name) {
  return std::ranges::find(DISPLAY_VARIABLES, name) != DISPLAY_VARIABLES.end();
}

// This process's own session.
inline DisplayEnv this_display() {
  DisplayEnv display;
  for (const auto name : DISPLAY_VARIABLES) {
    const char* value = std::getenv(std::string(name).c_str());
    display[std::string(name)] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }
  return display;
}

}  // namespace kavesk
