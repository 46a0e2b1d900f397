#include "shell/page_cover.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kavesk {
namespace {

// Draws a frame of the view as the window does: the cover over it while covered, and the end of the
// frame on the screen when the cover asked for it. Whether the view was covered when drawn.
bool draw_frame(PageCover& cover) {
  const bool covered = cover.covered();
  if (cover.drawing()) cover.frame_on_screen();
  return covered;
}

TEST(PageCover, APageThatEndedWithoutPaintingLeavesNoWindowUncovered) {
  PageCover cover;
  EXPECT_FALSE(cover.painted(0)) << "the first page is not covered: the window waits off the screen";
  EXPECT_FALSE(cover.covered());

  cover.cover(1);
  EXPECT_TRUE(draw_frame(cover));
  EXPECT_TRUE(cover.painted(1));
  EXPECT_TRUE(draw_frame(cover)) << "the frame the page painted is drawn under the cover once";
  EXPECT_FALSE(draw_frame(cover));
}

// A page says it has painted and its process dies before the view draws it: the cover of the page
// loaded in its place stays until that page has painted, whenever the dead page's notice was heard.
TEST(PageCover, APaintedNoticeBelongsToThePageThatSentIt) {
  struct Case {
    const char* name;
    // Page 1 paints (or says so) and ends: page 2 loads in its place.
    std::function<void(PageCover&)> page_ends;
  };
  const Case cases[] = {
      {"the page ended before the next draw",
       [](PageCover& c) {
         c.painted(1);
         c.cover(2);
       }},
      {"the page ended while its frame was on its way to the screen",
       [](PageCover& c) {
         c.painted(1);
         ASSERT_TRUE(c.drawing());
         c.cover(2);
       }},
      {"the notice was heard after the page ended",
       [](PageCover& c) {
         c.cover(2);
         c.painted(1);
       }},
  };
  for (const Case& c : cases) {
    PageCover cover;
    cover.cover(1);
    c.page_ends(cover);
    EXPECT_FALSE(cover.frame_on_screen()) << c.name;
    EXPECT_TRUE(draw_frame(cover)) << c.name;
    EXPECT_TRUE(draw_frame(cover)) << c.name;
    EXPECT_TRUE(cover.covered()) << c.name;

    EXPECT_TRUE(cover.painted(2)) << c.name;
    EXPECT_TRUE(draw_frame(cover)) << c.name;
    EXPECT_FALSE(cover.covered()) << c.name;
  }
}

}  // namespace
}  // namespace kavesk
