#pragma once
// Who besides a file's owner, the player and root may write it: by its mode, by its access list, and,
// for a folder, by the default list what is made in it inherits. A group that may write counts as the
// player's only when the system's user database puts nobody else in it.

#include <sys/stat.h>
#include <unistd.h>

namespace kavesk::platform {

inline bool is_player_or_root(uid_t user) {
  return user == ::geteuid() || user == 0;
}

// Whether anyone but the file's owner, the player and root may write into the open file or folder: by
// the mode for all, by its group, or by a named entry of its access list. `info` is its fstat.
bool others_may_write(int file, const struct stat& info);

// Whether the default access list of the open folder lets anyone but the player (or root) write what
// is made in it. `info` is its fstat.
bool default_acl_lets_others_write(int folder, const struct stat& info);

}  // namespace kavesk::platform
