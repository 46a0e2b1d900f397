#pragma once
// The player as a user other than root, for the tests of folders two users share: root and the player
// are judged differently (root may pass any folder, and a folder of root's is on every way), so the
// launcher's code runs on a thread of its own that drops to PLAYER_UID and its own group, with a umask
// of its own. Only that thread (and the threads it starts) changes its credentials: the raw system
// calls change the caller alone, where the C library's would change the whole process. A fork would
// do too, but a child of a process with threads may find a lock taken for ever. The player's thread may
// ask the test, still root, to act in the middle of its work (as the other user, for instance) and
// waits until that is done: a race made certain. Needs root.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace kavesk::test {

// An account no one else is: neither root nor the other user (65534).
inline constexpr uid_t PLAYER_UID = 61234;
inline constexpr gid_t PLAYER_GID = 61234;

namespace as_player_detail {
inline int ask_end = -1;
inline int answer_end = -1;

inline bool become_the_player() {
  return ::unshare(CLONE_FS) == 0 && ::syscall(SYS_setgroups, 0, nullptr) == 0 &&
         ::syscall(SYS_setresgid, PLAYER_GID, PLAYER_GID, PLAYER_GID) == 0 &&
         ::syscall(SYS_setresuid, PLAYER_UID, PLAYER_UID, PLAYER_UID) == 0;
}
}  // namespace as_player_detail

// Called on the player's thread: has the test run its `on_ask` and waits until it has.
inline void ask_the_test() {
  char byte = 'a';
  if (::write(as_player_detail::ask_end, &byte, 1) == 1) (void)::read(as_player_detail::answer_end, &byte, 1);
}

// Runs `work` as the player, umask 022, and gives the text it gave back (empty for a success, by the
// caller's convention); every ask_the_test() in it runs `on_ask` here first.
inline std::string run_as_player(const std::function<std::string()>& work,
                                 const std::function<void()>& on_ask = {}) {
  int asks[2];
  int answers[2];
  if (::pipe2(asks, O_CLOEXEC) != 0) return "no pipe for the player's thread";
  if (::pipe2(answers, O_CLOEXEC) != 0) {
    ::close(asks[0]);
    ::close(asks[1]);
    return "no pipe for the player's thread";
  }
  as_player_detail::ask_end = asks[1];
  as_player_detail::answer_end = answers[0];
  std::string text;
  std::thread player([&] {
    if (as_player_detail::become_the_player()) {
      ::umask(022);
      text = work();
    } else {
      text = "the thread could not become the player";
    }
    // The test hears the end of the work as the end of the asks.
    ::close(asks[1]);
  });
  char byte = 0;
  while (::read(asks[0], &byte, 1) == 1) {
    if (on_ask) on_ask();
    (void)::write(answers[1], &byte, 1);
  }
  player.join();
  ::close(asks[0]);
  ::close(answers[0]);
  ::close(answers[1]);
  return text;
}

// Gives the path and everything below it to the player, links as links.
inline void give_to_player(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  if (fs::is_directory(fs::symlink_status(path))) {
    for (const auto& entry : fs::recursive_directory_iterator(path))
      (void)::lchown(entry.path().c_str(), PLAYER_UID, PLAYER_GID);
  }
  (void)::lchown(path.c_str(), PLAYER_UID, PLAYER_GID);
}

}  // namespace kavesk::test
