/*
 * Compares and names the sessions carried in a DisplayEnv: DISPLAY is read as host, number and
 * screen before comparing, and WAYLAND_DISPLAY is compared as written.
 */
#include "shell/remote/display.hpp"

#include <charconv>

namespace kavesk {
namespace {

// Gives nothing both for a variable left out of the map and for one held as unset, so the two
// compare equal.
std::optional<std::string> value_of(const DisplayEnv& display, const char* name) {
  const auto it = display.find(name);
  return it == display.end() ? std::nullopt : it->second;
}

// An X display's name as the X library reads it: [host]:number[.screen].
struct XScreen {
  std::string host;
  unsigned long number = 0;
  unsigned long screen = 0;
  friend bool operator==(const XScreen&, const XScreen&) = default;
};

// Base ten and the whole text only: "0" gives 0, while "", "0a", "-1" or a number too large for
// unsigned long give nothing.
std::optional<unsigned long> number_in(std::string_view text) {
  unsigned long number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

std::optional<XScreen> x_screen(std::string_view name) {
  // The last colon splits the host from the number, so "host:0.1" gives host "host", number 0 and
  // screen 1.
  const auto colon = name.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  XScreen screen;
  screen.host = std::string(name.substr(0, colon));
  // A local connection either way.
  if (screen.host == "unix") screen.host.clear();
  std::string_view rest = name.substr(colon + 1);
  if (const auto dot = rest.find('.'); dot != std::string_view::npos) {
    const auto named = number_in(rest.substr(dot + 1));
    if (!named) return std::nullopt;
    screen.screen = *named;
    rest = rest.substr(0, dot);
  }
  const auto number = number_in(rest);
  if (!number) return std::nullopt;
  screen.number = *number;
  return screen;
}

bool same_x_screen(const std::optional<std::string>& one, const std::optional<std::string>& other) {
  // Both unset count as one screen and one unset as two; a name that cannot be read falls back to
  // its text.
  if (!one || !other) return one == other;
  const auto a = x_screen(*one);
  const auto b = x_screen(*other);
  if (!a || !b) return *one == *other;
  return *a == *b;
}

}  // namespace

bool same_screen(const DisplayEnv& one, const DisplayEnv& other) {
  return same_x_screen(value_of(one, "DISPLAY"), value_of(other, "DISPLAY")) &&
         value_of(one, "WAYLAND_DISPLAY") == value_of(other, "WAYLAND_DISPLAY");
}

std::string screen_name(const DisplayEnv& display) {
  if (auto x = value_of(display, "DISPLAY"); x && !x->empty()) return *x;
  if (auto wayland = value_of(display, "WAYLAND_DISPLAY"); wayland && !wayland->empty()) return *wayland;
  return {};
}

}  // namespace kavesk
