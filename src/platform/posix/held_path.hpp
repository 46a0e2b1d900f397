#pragma once
// The one way to name what a descriptor of this process holds.

#include <unistd.h>

#include <string>

namespace kavesk::platform {

// A path that reaches the file or folder the descriptor holds, whatever its name is now, for as long
// as the descriptor is open: in this process, and in a child that inherits it under the same number.
inline std::string held_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// The same for a program this process starts that does not inherit the descriptor (a tool handed a
// file to read): through this process's id rather than "self", for as long as this process holds it.
inline std::string held_path_for_children(int fd) {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
}

}  // namespace kavesk::platform
