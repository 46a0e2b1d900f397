#pragma once
// When the page's web process ends (a renderer crash, the memory killer), the window loads the page
// again: its controls are the page's, so a dead page would leave a window that nothing closes. A page
// that ends again and again (a broken graphics driver) would reload for ever instead; after a few ends
// in a short time, counted with the ends of the window's own process, the work gives up on the window
// and asks the player (remote/remote_shell.hpp).

#include <chrono>
#include <deque>
#include <functional>

namespace kavesk {

class PageEnds {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The third end within a minute is one too many.
  static constexpr int MOST_ENDS = 3;
  static constexpr std::chrono::seconds WITHIN{60};

  explicit PageEnds(Clock now = std::chrono::steady_clock::now);

  // Counts one end of the page; gives whether the page may load again.
  bool ended();

 private:
  const Clock now_;
  std::deque<std::chrono::steady_clock::time_point> ends_;
};

}  // namespace kavesk
