#pragma once
// One launcher per user session: the running launcher holds a name among the system's local sockets
// (one no folder holds) and a lock file in a folder of the player's alone, and a later start that finds
// either asks it, through a socket, to show its window.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "platform/platform.hpp"
#include "shell/remote/display.hpp"

namespace kavesk {

// The guard's folder, held open from its judgement on: the lock and the socket are made and reached
// below the descriptor by their names alone, whatever the length of the folder's path.
struct GuardFolder {
  UniqueFd folder;
  // For what the launcher says about it.
  std::filesystem::path path;
};

// A folder that is the player's alone, where nothing another user made is found: $XDG_RUNTIME_DIR
// when it is such a folder, else the guard's own folder in the launcher's data folder, made when
// missing (and named on the error output). Every start of the player's finds the same one, whatever
// another user does in a shared folder. When there is none to be had, why not.
Result<GuardFolder> instance_dir(const platform::Platform& platform);

// The running launcher's name among the abstract local sockets, which live in no folder: the user's and
// the data folder's own, so that every start of the player's with that data folder looks for the same
// one, whatever became of the guard's folder since the running launcher took it (a runtime folder
// removed and made again by a logout and a new login, a folder renamed away).
std::string instance_name(const platform::Platform& platform);

// What a later start heard of its ask: whether the first launcher took it, and its answer when one came
// in time.
struct ShowRequestHeard {
  bool delivered = false;
  std::optional<ShowAnswer> answer;
};

// What a later start says on its terminal of what it heard, in the player's language.
std::string later_start_text(const ShowRequestHeard& heard);

class SingleInstance {
 public:
  // Takes the guard: this launcher is the first, or another of the player's runs. Another runs when a
  // launcher of the player's listens at `name` (any user may take a name: the kernel's word on who
  // listens is what counts), or holds the lock in the guard's folder. When the lock file cannot be made
  // or locked, or is not a file of the player's alone, the guard cannot be taken and the text says why:
  // a launcher without it could run beside another. A first launcher holds the name from now on, where
  // nobody else took it first; another user's there leaves the lock alone to guard.
  static Result<SingleInstance> claim(GuardFolder folder, std::string name);

  SingleInstance(SingleInstance&&) noexcept;
  SingleInstance& operator=(SingleInstance&&) noexcept;
  ~SingleInstance();

  bool is_first() const;

  // A later start: asks the first one to show itself on this start's display, and waits up to `wait`
  // for its answer. When the first one does not listen yet there is nobody to ask, which is not a
  // failure.
  ShowRequestHeard ask_first_to_show(std::chrono::milliseconds wait) const;

  // Sends the first launcher's answer to the later start that asked; once, from any thread. A request
  // never answered is closed unanswered once its last copy goes.
  using Answer = std::function<void(const ShowAnswer& answer)>;
  // The first start: from now on each request of a later start of the same user's calls `on_show`
  // with the display it runs on (empty when it names none) and the way to answer it, on a thread of
  // the guard's own. Requests made before this call find nobody listening.
  void listen(std::function<void(DisplayEnv, Answer)> on_show);
  // Stops calling `on_show`; the lock stays held until the guard goes.
  void stop_listening();

 private:
  struct State;
  explicit SingleInstance(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kavesk
