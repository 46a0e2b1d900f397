#pragma once
// The captcha window shown during a registration.

#include "commands/app.hpp"

namespace kavesk::account {

// Closes every captcha view (labels "captcha-N"), ending a captcha that is waiting.
void close_captcha_windows(App& app);

}  // namespace kavesk::account
