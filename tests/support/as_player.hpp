#pragma once
// The player as a user who is not root: root and the player are judged differently (a link root made,
// a folder of root's group), so the tests of folders two users share run the launcher's code as the
// player too. The code runs on a thread of its own that gives up root for good before it starts (its
// groups, then its group and user ids), as setpriv does for a process: Linux keeps credentials per
// thread, and every thread the code starts inherits them. A forked child would do the same, but in a
// process with other threads it can inherit a lock one of them held (the sanitizer's allocator's) and
// hang.

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "support/other_user.hpp"

namespace kavesk::test {

// A uid and gid with no account behind them, owned by neither root nor the other user.
inline constexpr uid_t PLAYER_UID = 64001;
inline constexpr gid_t PLAYER_GID = 64001;

// Gives the path and everything below it to the player, links as links.
inline void give_to_player(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  if (fs::is_directory(fs::symlink_status(path))) {
    for (const auto& entry : fs::recursive_directory_iterator(path))
      (void)::lchown(entry.path().c_str(), PLAYER_UID, PLAYER_GID);
  }
  (void)::lchown(path.c_str(), PLAYER_UID, PLAYER_GID);
}

// Runs `work` as the player and gives what it returned; none when the thread could not become the
// player. Work that has not ended by the deadline ends the test program: it cannot be taken back from
// a thread, and a test that waits for it would never end.
inline std::optional<std::string> as_player(const std::function<std::string()>& work,
                                            std::chrono::steady_clock::duration deadline = CHILD_DEADLINE) {
  std::promise<std::optional<std::string>> done;
  auto answer = done.get_future();
  // The system calls themselves: the C library's wrappers would change every thread of the process.
  std::thread player([&] {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
        ::syscall(SYS_setresgid, PLAYER_GID, PLAYER_GID, PLAYER_GID) != 0 ||
        ::syscall(SYS_setresuid, PLAYER_UID, PLAYER_UID, PLAYER_UID) != 0 || ::geteuid() != PLAYER_UID) {
      done.set_value(std::nullopt);
      return;
    }
    done.set_value(work());
  });
  if (answer.wait_for(deadline) != std::future_status::ready) {
    std::fprintf(stderr, "the player's work did not end within %lld s\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()));
    std::abort();
  }
  player.join();
  return answer.get();
}

}  // namespace kavesk::test
