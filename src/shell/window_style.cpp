/*
 * Builds the main window's widget style sheet text. css_rgba divides alpha by 255, so
 * {255,255,255,255} becomes "rgba(255,255,255,1)" and alpha 0 becomes 0.
 */
#include "shell/window_style.hpp"

#include <charconv>

namespace kavesk {

std::string css_rgba(const std::array<std::uint8_t, 4>& colour) {
  char alpha[32];
  const auto written = std::to_chars(alpha, alpha + sizeof alpha, colour[3] / 255.0);
  return "rgba(" + std::to_string(colour[0]) + "," + std::to_string(colour[1]) + "," +
         std::to_string(colour[2]) + "," + std::string(alpha, written.ptr) + ")";
}

std::string window_style(const WindowConfig& config) {
  return "window, overlay { background-color: #000000; } #" + std::string(PAGE_VIEW_NAME) + "." +
         PAGE_COVERED_CLASS + " { background-color: " + css_rgba(config.page_background) + "; }";
}

}  // namespace kavesk
