/*
 * Keeps the times of recent page ends, drops those WITHIN old, and refuses a reload at the
 * MOST_ENDS-th; a refused end is still counted.
 */
#include "shell/page_ends.hpp"

#include <utility>

namespace kavesk {

PageEnds::PageEnds(Clock now) : now_(std::move(now)) {}

bool PageEnds::ended() {
  const auto now = now_();
  while (!ends_.empty() && now - ends_.front() >= WITHIN) ends_.pop_front();
  ends_.push_back(now);
  return ends_.size() < static_cast<std::size_t>(MOST_ENDS);
}

}  // namespace kavesk
