#pragma once
// The pieces every start of a program here shares: what posix_spawn is given, its argument vector,
// the start of a program the launcher judged, and the wait for a child.

#include <spawn.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/unique_fd.hpp"
#include "platform/platform.hpp"

namespace kavesk::platform {

// Owns the file actions and attributes a spawn is given, and the descriptors it hands the program.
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

  // Hands the program `source` as its descriptor `number`. The program gets the standard descriptors
  // and those handed, and nothing else this process holds: a descriptor made without close-on-exec
  // (by a library, on another thread, an instant before the start) is closed in it before it runs.
  void hand(int source, int number) { handed_.emplace_back(source, number); }
  // The lowest number above the standard descriptors that nothing handed takes yet.
  int free_number() const;
  const std::vector<std::pair<int, int>>& handed() const { return handed_; }

  // Done in the program's process in the order given, before the handed descriptors are put in place.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;

 private:
  std::vector<std::pair<int, int>> handed_;
};

// Puts the setup's handed descriptors in place in its actions and closes every other one in the
// program. Gives the duplicates the actions read from, which must stay open until the start is made.
Result<std::vector<UniqueFd>> place_handed(SpawnSetup& setup);
// The system's start of the program with the setup put in place: posix_spawn's own answer (0, or the
// error's number). It makes system calls only, on a stack of its own, so a process forked from this
// one's threads, which may take no lock, starts a program through it too.
int spawn_prepared(pid_t& pid, const char* program, char* const* argv, char* const* envp,
                   const SpawnSetup& setup, bool search = false);

// Every start of a program here goes through this: the program (looked for on PATH with `search`)
// with the setup, given only the descriptors the setup hands it.
Result<pid_t> start_process(const std::string& program, const std::vector<char*>& argv, char* const* envp,
                            SpawnSetup& setup, bool search = false);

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

// The path the held program starts by: the real path of its judged way and name, that is the held
// folder's path as the system names it now and the name in it, while every folder on that path passes
// as a folder on the way does and the name holds the judged file itself (the same device and inode).
// So the program, and whatever it starts, sees its real folder and its own name, its $0, valid in any
// process: an interpreter (a script's, or the system's handler for a foreign format) hands the program
// the path it was started by. Once the name holds another file (the player or root changed it), the
// path of its descriptor, which the started program must then keep, since an interpreter reads the
// program by that same path.
struct StartPath {
  std::string path;
  bool through_descriptor = false;
};
StartPath start_path_of(const HeldProgram& program);

// The path the held program starts by in its own process: its start path, or, when that is its
// descriptor, the descriptor handed in the setup under the number the path names.
std::string held_start_path(const HeldProgram& program, SpawnSetup& setup);

// Starts the held program by its start path with the argument vector and environment (both ended by a
// null); started through its descriptor, the program is handed that descriptor as well.
Result<pid_t> spawn_held_program(const HeldProgram& program, const std::vector<char*>& argv,
                                 char* const* envp, SpawnSetup& setup);

// Starts the program at `path` with the setup, under a keeper of its own: a process of the launcher's
// that everything the program starts stays under, however it leaves the program's tree (a session of
// its own, a double fork). The keeper ends once nothing of that tree is left.
Result<std::unique_ptr<ChildProcess>> start_kept(const std::string& path, const std::vector<char*>& argv,
                                                 char* const* envp, SpawnSetup& setup);

// The exit status of a child this process started; a program killed by a signal reads as a shell
// reports it (128 + the signal), so it is never mistaken for success.
Result<int> wait_for_child(pid_t pid);

}  // namespace kavesk::platform
