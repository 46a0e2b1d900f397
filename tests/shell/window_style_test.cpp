/*
 * Checks that the window's CSS is written with a decimal point even when the process locale writes
 * a decimal comma. The fixture switches every test in it to the Russian locale and puts the
 * earlier locale back afterwards.
 */
#include "shell/window_style.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>

namespace kavesk {
namespace {

// The process locale as GTK sets it at start-up from a Russian desktop, where a decimal is a comma.
class RussianDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name is copied into a string because a later setlocale call may overwrite the text the
    // returned pointer shows.
    before_ = std::setlocale(LC_ALL, nullptr);
    // Machines without this locale skip the test instead of failing it.
    if (std::setlocale(LC_ALL, "ru_RU.UTF-8") == nullptr) GTEST_SKIP() << "no ru_RU.UTF-8 locale here";
    char half[16];
    std::snprintf(half, sizeof half, "%.1f", 0.5);
    // Without a comma here the tests below would pass without proving anything.
    ASSERT_STREQ(half, "0,5") << "the locale does not write a decimal comma";
  }
  void TearDown() override { std::setlocale(LC_ALL, before_.c_str()); }

 private:
  std::string before_;
};

TEST_F(RussianDesktop, ColoursAreWrittenAsCssReadsThem) {
  struct Case {
    std::array<std::uint8_t, 4> colour;
    std::string css;
  };
  // Alpha is the byte over 255. For example, 51 gives 0.2 and 128 gives 0.5019607843137255, while
  // 255 and 0 are written as 1 and 0 with no decimals.
  const Case cases[] = {
      {{16, 16, 16, 255}, "rgba(16,16,16,1)"},
      {{0, 0, 0, 0}, "rgba(0,0,0,0)"},
      {{255, 128, 0, 51}, "rgba(255,128,0,0.2)"},
      {{1, 2, 3, 128}, "rgba(1,2,3,0.5019607843137255)"},
  };
  for (const auto& c : cases) EXPECT_EQ(css_rgba(c.colour), c.css);
}

TEST_F(RussianDesktop, TheCoverHasThePagesBackground) {
  WindowConfig config;
  config.page_background = {16, 16, 16, 255};
  EXPECT_EQ(window_style(config),
            "window, overlay { background-color: #000000; } #page.covered { background-color: "
            "rgba(16,16,16,1); }");
}

}  // namespace
}  // namespace kavesk
