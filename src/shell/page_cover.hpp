#pragma once
// The cover the window shows from a page's end until the page loaded in its place is on the screen:
// the page's own background, never a dead view's black or a page half drawn. The page says when it
// has painted; the cover goes once the view has drawn after that, at the end of that frame.
//
// Pages are told apart by the bridge's count of the pages that ended (PageBridge::page()).

#include <cstdint>

namespace kavesk {

class PageCover {
 public:
  // The page before `page` ended: `page` loads in its place, under the cover.
  void cover(std::uint64_t page);
  // `page` says it has painted. True when the view must draw again for the cover to go.
  bool painted(std::uint64_t page);
  bool covered() const { return covered_; }
  // The view draws a frame with the cover over it: true when the cover goes at the end of this frame
  // on the screen (then frame_on_screen() says whether it still does).
  bool drawing();
  // The frame that drawing() asked for is on the screen: true when the cover goes now.
  bool frame_on_screen();
  // The cover goes whatever the page said (a page that never says it painted still gets its window).
  void uncover();

 private:
  bool covered_ = false;
  // The page under the cover: a notice of the page that ended is not its.
  std::uint64_t page_ = 0;
  bool painted_ = false;
  bool waiting_frame_ = false;
};

}  // namespace kavesk
