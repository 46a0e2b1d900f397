#pragma once
// Starting programs: detached (shared by the Linux backend and the test double, whose children are
// real processes, so that a test can watch one start, write its files and end), and the pieces every
// start here shares: what posix_spawn is given, its argument vector, and the wait for a child.

#include <spawn.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace kavesk::platform {

Result<std::unique_ptr<ChildProcess>> spawn_detached_process(const SpawnRequest& request);

// Owns the file actions and attributes a spawn is given.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// The argument vector of `texts` (the program's own name first), ended by a null; it points into
// `texts`, which must outlive it.
std::vector<char*> argv_of(std::vector<std::string>& texts);

// The exit status of a child this process started; a program killed by a signal reads as a shell
// reports it (128 + the signal), so it is never mistaken for success.
Result<int> wait_for_child(pid_t pid);

}  // namespace kavesk::platform
