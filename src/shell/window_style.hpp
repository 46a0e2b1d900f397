#pragma once
// The style sheet of the main window's own widgets, apart from the page: what shows around and over
// the page view.

#include <array>
#include <cstdint>
#include <string>

#include "shell/window_config.hpp"

namespace kavesk {

// A colour as CSS reads it. The numbers go out without the locale: on a desktop whose decimal is a
// comma, a locale's "0,5" would make the rule unreadable and the style sheet would drop it.
std::string css_rgba(const std::array<std::uint8_t, 4>& colour);

// The page's view, and the class it takes while it paints the cover over a page not yet on screen.
inline constexpr const char* PAGE_VIEW_NAME = "page";
inline constexpr const char* PAGE_COVERED_CLASS = "covered";

// Black behind the page, and the cover in the page's own background.
std::string window_style(const WindowConfig& config);

}  // namespace kavesk
