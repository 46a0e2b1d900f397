#pragma once
// The one retry loop of every HTTP call: attempts with the caller's waits between them. Which failure
// is worth another attempt is the caller's rule; the statuses a server uses to say "try again later"
// are named once here.

#include <chrono>
#include <functional>
#include <span>
#include <stop_token>

#include "core/cancel.hpp"

namespace kavesk::net {

// 408, 429 and every 5xx: the server may answer differently a moment later.
bool retryable_status(long status);

// What an attempt asks of the loop.
enum class AttemptEnd {
  final,         // its result stands
  again,         // try again after the next wait, if one is left
  again_afresh,  // it made progress: try again with the waits started over from the first
};

enum class RetryEnd { ended, cancelled };

// Runs `attempt` (told whether no wait is left after it) until one is final or the waits run out;
// the last attempt's result is the caller's to keep. `before_wait` hears of each wait before it
// starts. A wait the sleeper reports cancelled, or a stop requested during it, ends the loop as
// cancelled.
RetryEnd with_retries(std::span<const std::chrono::milliseconds> waits, const Sleeper& sleep,
                      const std::stop_token& cancel, const std::function<AttemptEnd(bool last)>& attempt,
                      const std::function<void()>& before_wait = {});

}  // namespace kavesk::net
