#pragma once
// Whether the window's web engine can run. WebKitGTK is linked into the program, so on this
// platform it always can; the runtime bootstrap with its prompts replaces this answer.

namespace kavesk {

enum class StartUp { go_on, stop };

inline StartUp ensure_webview2() {
  return StartUp::go_on;
}

}  // namespace kavesk
