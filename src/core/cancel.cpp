#include "core/cancel.hpp"

namespace kavesk {

CancelScope::CancelScope(std::initializer_list<std::stop_token> joined) {
  for (const auto& token : joined) {
    // A callback on a token that already fired runs at once, here, which cancels this scope too.
    if (token.stop_possible())
      links_.push_back(std::make_unique<std::stop_callback<Forward>>(token, Forward{&source_}));
  }
}

void wait_cancelled(std::stop_token token) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait(lock, token, [] { return false; });
}

bool sleep_for(std::chrono::milliseconds duration, std::stop_token token) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  return !cv.wait_for(lock, token, duration, [] { return false; }) && !token.stop_requested();
}

}  // namespace kavesk
