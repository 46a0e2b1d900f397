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
  EXPECT_FALSE(cover.painted()) << "the first page is not covered: the window waits off the screen";
  EXPECT_FALSE(cover.covered());

  cover.cover();
  EXPECT_TRUE(draw_frame(cover));
  EXPECT_TRUE(cover.painted());
  EXPECT_TRUE(draw_frame(cover)) << "the frame the page painted is drawn under the cover once";
  EXPECT_FALSE(draw_frame(cover));
}

// A page says it has painted and its process dies before the view draws it: the cover of the page
// loaded in its place stays until that page has painted. The dead page's notice is heard before its
// end, as its web process sent them.
TEST(PageCover, APaintedNoticeBelongsToThePageThatSentIt) {
  struct Case {
    const char* name;
    // Page 1 paints (or says so) and ends: page 2 loads in its place.
    std::function<void(PageCover&)> page_ends;
  };
  const Case cases[] = {
      {"the page ended before the next draw",
       [](PageCover& c) {
         c.painted();
         c.cover();
       }},
      {"the page ended while its frame was on its way to the screen",
       [](PageCover& c) {
         c.painted();
         ASSERT_TRUE(c.drawing());
         c.cover();
       }},
  };
  for (const Case& c : cases) {
    PageCover cover;
    cover.cover();
    c.page_ends(cover);
    EXPECT_FALSE(cover.frame_on_screen()) << c.name;
    EXPECT_TRUE(draw_frame(cover)) << c.name;
    EXPECT_TRUE(draw_frame(cover)) << c.name;
    EXPECT_TRUE(cover.covered()) << c.name;

    EXPECT_TRUE(cover.painted()) << c.name;
    EXPECT_TRUE(draw_frame(cover)) << c.name;
    EXPECT_FALSE(cover.covered()) << c.name;
  }
}

}  // namespace
}  // namespace kavesk
