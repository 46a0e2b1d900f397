#include "core/cancel.hpp"

namespace kavesk {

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
