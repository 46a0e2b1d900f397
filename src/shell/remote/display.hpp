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

// Whether two sessions show their windows on the same screen: the same X screen and Wayland socket.
// An X display is read as its host, display number and screen (":0", ":0.0" and "unix:0" are one
// screen: no host and "unix" are both this machine, and the screen is 0 unless named); a name that is
// none of that form is compared as written.
bool same_screen(const DisplayEnv& one, const DisplayEnv& other);

// The screen a session names, as a player would read it: its X display, else its Wayland socket;
// empty when it names none.
std::string screen_name(const DisplayEnv& display);

// What a later start is told of its ask for the window.
struct ShowAnswer {
  enum class Outcome {
    // The window is up on `where`.
    shown,
    // The box the work asks the player is up on `where`: the window comes once it is answered.
    box,
    // No window could be shown on the screen asked for (`asked`); `where` is the screen the window
    // stayed on, empty when there is none.
    not_shown,
  };
  Outcome outcome = Outcome::not_shown;
  std::string asked;
  std::string where;

  friend bool operator==(const ShowAnswer&, const ShowAnswer&) = default;
};

}  // namespace kavesk
