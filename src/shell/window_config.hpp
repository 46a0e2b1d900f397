#pragma once
// What the window layer is told before it creates anything: the one window's settings and the page
// it serves. The window layer reads these as data; where they come from is the start-up's business.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "shell/page_assets.hpp"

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
  // The page's own background, which the window shows while a page that ended is loaded again.
  std::array<std::uint8_t, 4> page_background{255, 255, 255, 255};  // RGBA
};

struct ShellConfig {
  std::string product_name;
  WindowConfig main_window;
  // The policy every file of the page is served under (index.html also gets its nonce and hash).
  std::string content_security_policy;
  PageFiles page;
  PageFiles icons;
  // The web views' preferred languages, most wanted first ("ru"); empty keeps the process locale.
  std::vector<std::string> page_languages;
};

}  // namespace kavesk
