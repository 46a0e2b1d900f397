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

// A program the launcher opened and judged: that very file is what starts.
struct HeldProgram {
  int file = -1;
  // The folder held open that holds the file under `name`, when there is one.
  int folder = -1;
  std::string name;
};

// Starts the held program with the argument vector and environment (both ended by a null). Through
// the held folder and the name in it while that name still holds the judged file, so the program
// keeps its own name: an interpreter (a script's, or the system's handler for a foreign format) hands
// the program the name it was started under, and the program is then listed under it. Else through
// the file's own descriptor. The child inherits the descriptor it is started through, since an
// interpreter reads the program by that same path.
Result<pid_t> spawn_held_program(const HeldProgram& program, const std::vector<char*>& argv,
                                 char* const* envp, SpawnSetup& setup);

// The exit status of a child this process started; a program killed by a signal reads as a shell
// reports it (128 + the signal), so it is never mistaken for success.
Result<int> wait_for_child(pid_t pid);

}  // namespace kavesk::platform
