#pragma once
// The shared state as start-up builds it: the settings from config.json, the client folder made
// known, and the stored session.

#include <memory>

#include "core/app_state.hpp"
#include "platform/platform.hpp"

namespace kavesk {

std::unique_ptr<AppState> build_app_state(platform::Platform& platform);
// The same without the stored session: the caller reads it on its own (the credential store can take
// a while to answer) and puts it in before any command runs.
std::unique_ptr<AppState> build_app_state_without_session(platform::Platform& platform);

}  // namespace kavesk
