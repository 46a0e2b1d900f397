#pragma once
// The one way to name what a descriptor of this process holds.

#include <string>

namespace kavesk::platform {

// A path that reaches the file or folder the descriptor holds, whatever its name is now, for as long
// as the descriptor is open: in this process, and in a child that inherits it under the same number.
inline std::string held_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace kavesk::platform
