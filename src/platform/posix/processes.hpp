#pragma once
// The machine's processes as the Linux backend lists and ends them, shared with the test double for
// the tests that follow real processes.

#include <cstdint>
#include <vector>

#include "platform/platform.hpp"

namespace kavesk::platform {

// The processes of this user only, read from /proc.
Result<std::vector<ProcessEntry>> this_users_processes();
// Ends the process at once (SIGKILL).
Status end_process(std::uint32_t pid);

}  // namespace kavesk::platform
