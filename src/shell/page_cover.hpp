#pragma once
// The cover the window shows from a page's end until the page loaded in its place is on the screen:
// the page's own background, never a dead view's black or a page half drawn. The page says when it
// has painted; the cover goes once the view has drawn after that, at the end of that frame.
//
// A page's notices and its end come to the window in the order its web process sent them, on the one
// connection to that process: a dead page's notice is heard before its end, and the cover that end
// brings forgets it.

namespace kavesk {

class PageCover {
 public:
  // The page ended: the page in its place loads under the cover.
  void cover();
  // The page says it has painted. True when the view must draw again for the cover to go.
  bool painted();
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
  bool painted_ = false;
  bool waiting_frame_ = false;
};

}  // namespace kavesk
