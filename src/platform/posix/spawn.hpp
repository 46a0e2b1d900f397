#pragma once
// Starting a program detached, shared by the Linux backend and the test double (whose children are
// real processes, so that a test can watch one start, write its files and end).

#include <memory>

#include "platform/platform.hpp"

namespace kavesk::platform {

Result<std::unique_ptr<ChildProcess>> spawn_detached_process(const SpawnRequest& request);

}  // namespace kavesk::platform
