// How often the page may end before the window gives up on it.

#include "shell/page_ends.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kavesk {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

TEST(PageEnds, TheThirdEndWithinAMinuteIsOneTooMany) {
  struct Case {
    std::vector<std::chrono::milliseconds> ends;  // since the first end
    bool reloads_after_last;
  };
  const Case cases[] = {
      {{0ms}, true},
      {{0ms, 1s}, true},
      {{0ms, 1s, 2s}, false},
      {{0ms, 30s, 59999ms}, false},
      // The first end has left the minute by the third.
      {{0ms, 30s, 60s}, true},
      {{0ms, 70s, 140s}, true},
      // Ends long apart never add up, however many.
      {{0ms, 61s, 122s, 183s, 244s}, true},
      {{0ms, 61s, 62s, 63s}, false},
  };
  for (const auto& c : cases) {
    TimePoint now{};
    PageEnds ends([&now] { return now; });
    bool reloads = true;
    for (const auto& at : c.ends) {
      now = TimePoint{} + at;
      reloads = ends.ended();
    }
    EXPECT_EQ(reloads, c.reloads_after_last)
        << c.ends.size() << " ends, the last at " << c.ends.back().count();
  }
}

}  // namespace
}  // namespace kavesk
