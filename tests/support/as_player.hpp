#pragma once
// The player as a user other than root, for the tests of folders two users share: root and the player
// are judged differently (root may pass any folder, a link root made and a folder of root's group are
// on every way), so the launcher's code runs on a thread of its own that drops to PLAYER_UID and its own
// group, with a umask of its own. Only that thread (and the threads it starts) changes its credentials:
// the raw system calls change the caller alone, where the C library's would change the whole process.
// A forked child would do the same, but a child of a process with threads can inherit a lock one of
// them held (the sanitizer's allocator's) and hang. The player's thread may ask the test, still root,
// to act in the middle of its work (as the other user, for instance) and waits until that is done: a
// race made certain. Needs root.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/other_user.hpp"

namespace kavesk::test {

// An account no one else is: neither root nor the other user (65534).
inline constexpr uid_t PLAYER_UID = 64001;
inline constexpr gid_t PLAYER_GID = 64001;

namespace as_player_detail {
inline int ask_end = -1;
inline int answer_end = -1;

inline bool become_the_player() {
  return ::unshare(CLONE_FS) == 0 && ::syscall(SYS_setgroups, 0, nullptr) == 0 &&
         ::syscall(SYS_setresgid, PLAYER_GID, PLAYER_GID, PLAYER_GID) == 0 &&
         ::syscall(SYS_setresuid, PLAYER_UID, PLAYER_UID, PLAYER_UID) == 0 && ::geteuid() == PLAYER_UID;
}

// Work that has not ended by the deadline ends the test program: it cannot be taken back from a
// thread, and a test that waits for it would never end.
[[noreturn]] inline void overran(std::chrono::steady_clock::duration deadline) {
  std::fprintf(stderr, "the player's work did not end within %lld s\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()));
  std::abort();
}
}  // namespace as_player_detail

// Called on the player's thread: has the test run its `on_ask` and waits until it has.
inline void ask_the_test() {
  char byte = 'a';
  if (::write(as_player_detail::ask_end, &byte, 1) == 1) (void)::read(as_player_detail::answer_end, &byte, 1);
}

// Runs `work` as the player, umask 022, and gives what it gave back; none when the thread could not
// become the player. Every ask_the_test() in it runs `on_ask` here first.
inline std::optional<std::string> as_player(const std::function<std::string()>& work,
                                            const std::function<void()>& on_ask = {},
                                            std::chrono::steady_clock::duration deadline = CHILD_DEADLINE) {
  int asks[2];
  int answers[2];
  if (::pipe2(asks, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(answers, O_CLOEXEC) != 0) {
    ::close(asks[0]);
    ::close(asks[1]);
    return std::nullopt;
  }
  as_player_detail::ask_end = asks[1];
  as_player_detail::answer_end = answers[0];
  std::optional<std::string> text;
  std::thread player([&] {
    if (as_player_detail::become_the_player()) {
      ::umask(022);
      text = work();
    }
    // The test hears the end of the work as the end of the asks.
    ::close(asks[1]);
  });
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) as_player_detail::overran(deadline);
    pollfd ask{.fd = asks[0], .events = POLLIN, .revents = 0};
    const int ready = ::poll(&ask, 1, static_cast<int>(left.count()));
    if (ready == 0) as_player_detail::overran(deadline);
    if (ready < 0) continue;
    char byte = 0;
    if (::read(asks[0], &byte, 1) != 1) break;
    if (on_ask) on_ask();
    (void)::write(answers[1], &byte, 1);
  }
  player.join();
  ::close(asks[0]);
  ::close(answers[0]);
  ::close(answers[1]);
  return text;
}

// As as_player, with the thread's failure to become the player told as the work's text (empty for a
// success, by the caller's convention).
inline std::string run_as_player(const std::function<std::string()>& work,
                                 const std::function<void()>& on_ask = {}) {
  auto text = as_player(work, on_ask);
  return text ? *text : "the thread could not become the player";
}

// Gives the path and everything below it to the player, links as links.
inline void give_to_player(const std::filesystem::path& path) {
  give_to(path, PLAYER_UID, PLAYER_GID);
}

}  // namespace kavesk::test
