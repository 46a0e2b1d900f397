/*
 * Runs attempts until one is final; next indexes the wait after the coming attempt, so two waits
 * allow three attempts.
 */
#include "net/retry.hpp"

namespace kavesk::net {

bool retryable_status(long status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

RetryEnd with_retries(std::span<const std::chrono::milliseconds> waits, const Sleeper& sleep,
                      const std::stop_token& cancel, const std::function<AttemptEnd(bool last)>& attempt,
                      const std::function<void()>& before_wait) {
  std::size_t next = 0;
  for (;;) {
    const AttemptEnd end = attempt(next >= waits.size());
    if (end == AttemptEnd::final) return RetryEnd::ended;
    // Progress reuses the first wait: with waits 1s and 3s, an again_afresh after the third
    // attempt sleeps 1s.
    const std::size_t index = end == AttemptEnd::again_afresh ? 0 : next;
    if (index >= waits.size()) return RetryEnd::ended;
    if (before_wait) before_wait();
    if (!sleep(waits[index], cancel) || cancel.stop_requested()) return RetryEnd::cancelled;
    next = index + 1;
  }
}

}  // namespace kavesk::net
