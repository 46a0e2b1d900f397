#pragma once
// The pieces every start of a program here shares: what posix_spawn is given, its argument vector,
// the start of a program the launcher judged, and the wait for a child.

#include <spawn.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace kavesk::platform {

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

// The path the held program starts by, as spawn_held_program starts it: its real path, or, once its
// name holds another file, the path of its descriptor, which the started program must then keep, since
// an interpreter reads the program by that same path.
struct StartPath {
  std::string path;
  bool through_descriptor = false;
};
StartPath start_path_of(const HeldProgram& program);

// Starts the held program with the argument vector and environment (both ended by a null), by the
// real path of its judged way and name: the held folder's path as the system names it now, and the
// name in it, while every folder on that path passes as a folder on the way does and the name holds
// the judged file itself (the same device and inode). So the program, and whatever it starts, sees
// its real folder and its own name, its $0, valid in any process: an interpreter (a script's, or the
// system's handler for a foreign format) hands the program the path it was started by. Once the name
// holds another file (the player or root changed it), the judged file itself starts, through its
// descriptor, which the child then inherits.
Result<pid_t> spawn_held_program(const HeldProgram& program, const std::vector<char*>& argv,
                                 char* const* envp, SpawnSetup& setup);

// The exit status of a child this process started; a program killed by a signal reads as a shell
// reports it (128 + the signal), so it is never mistaken for success.
Result<int> wait_for_child(pid_t pid);

}  // namespace kavesk::platform
