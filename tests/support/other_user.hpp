#pragma once
// A second local user for the tests of folders two users share: the player is the test itself, the
// other user is uid and gid 65534 with no other groups, reached through setpriv. Needs root.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kavesk::test {

inline constexpr uid_t OTHER_UID = 65534;

// Why the other user cannot be had here, or none when it can.
inline std::optional<std::string> other_user_unavailable() {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv"))
    return "acting as another user needs root and setpriv";
  return std::nullopt;
}

// Runs the shell script as the other user, in `folder`; true when it ended with 0.
inline bool as_other_user(const std::filesystem::path& folder, const std::string& script) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh",
            "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A folder both users can write to, with the sticky bit, as /tmp is: each may make names there, and
// neither may rename or remove the other's. Its parents are opened for the other user to pass.
inline std::filesystem::path shared_sticky_folder(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  fs::create_directories(path);
  for (fs::path up = path.parent_path(); up.has_relative_path(); up = up.parent_path()) {
    struct stat info {};
    if (::stat(up.c_str(), &info) == 0 && (info.st_mode & S_IXOTH) == 0)
      ::chmod(up.c_str(), (info.st_mode & 07777) | S_IXOTH);
  }
  ::chmod(path.c_str(), 01777);
  return path;
}

}  // namespace kavesk::test
