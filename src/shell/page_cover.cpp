#include "shell/page_cover.hpp"

namespace kavesk {

void PageCover::cover() {
  // Whatever the page that ended said of its frames, the page in its place must paint its own.
  covered_ = true;
  painted_ = false;
  waiting_frame_ = false;
}

bool PageCover::painted() {
  if (!covered_) return false;
  painted_ = true;
  return true;
}

bool PageCover::drawing() {
  if (!covered_ || !painted_ || waiting_frame_) return false;
  waiting_frame_ = true;
  return true;
}

bool PageCover::frame_on_screen() {
  if (!waiting_frame_) return false;
  uncover();
  return true;
}

void PageCover::uncover() {
  covered_ = false;
  painted_ = false;
  waiting_frame_ = false;
}

}  // namespace kavesk
