#pragma once
// Game and client processes: finding them, refusing while they run, and ending them.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/platform.hpp"

namespace kavesk::clientenv {

using platform::Platform;
using platform::ProcessEntry;

// The machine's processes in the order the system lists them; empty when the list cannot be had.
std::vector<ProcessEntry> process_snapshot(const Platform& platform);
// RedM, its launcher stub, its game process, and the client with every process named after it.
bool is_game_process_name(std::string_view exe_name);
// Live game and client processes (a process with no threads left is on its way out).
std::vector<ProcessEntry> running_game_processes(const Platform& platform);
bool game_running(const Platform& platform);
// Succeeds when no game process runs; otherwise the refusal names them, and says when one of them
// cannot be ended by this user. Ends nothing.
Status ensure_game_closed(const Platform& platform);
// Asks the system to end the process; a process that is gone or refuses is left alone.
void terminate_process(Platform& platform, std::uint32_t pid);

// The ids followed by every process of the snapshot that descends from them, in the order they are
// found (parents before their children). An id of 0 names no process and is never taken as a child.
std::vector<std::uint32_t> with_descendants(const std::vector<ProcessEntry>& snapshot,
                                            std::vector<std::uint32_t> ids);

}  // namespace kavesk::clientenv
