#pragma once
// When the page's web process ends (a renderer crash, the memory killer), the window loads the page
// again: its controls are the page's, so a dead page would leave a window that nothing closes. A page
// that ends again and again (a broken graphics driver) would reload for ever instead; after a few ends
// in a short time the window gives up and says so.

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

// What the player reads when the window gives up on its page; the launcher then ends.
inline constexpr const char* PAGE_LOST_TEXT =
    "Не удаётся показать окно лаунчера: его страница несколько раз подряд завершилась с ошибкой. "
    "Лаунчер будет закрыт, запустите его снова.";

}  // namespace kavesk
