#pragma once
// A second local user for the tests of folders two users share: the player is the test itself, the
// other user is uid and gid 65534 with no other groups, reached through setpriv. Needs root.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/patience.hpp"

namespace kavesk::test {

inline constexpr uid_t OTHER_UID = 65534;

// Longer than anything a test asks of a child takes, short enough that a child that hangs fails its
// test instead of the whole run.
inline const std::chrono::milliseconds CHILD_DEADLINE = patience(std::chrono::seconds(60));

// The child's wait status once it has ended; none when it had not ended by the deadline, and then it
// is killed (and its end collected) so that nothing of it outlives the test.
inline std::optional<int> ended_within(pid_t child,
                                       std::chrono::steady_clock::duration deadline = CHILD_DEADLINE) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) return status;
    if (ended < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(child, SIGKILL);
      (void)::waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Why the other user cannot be had here, or none when it can.
inline std::optional<std::string> other_user_unavailable() {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv"))
    return "acting as another user needs root and setpriv";
  return std::nullopt;
}

// Runs the shell script as the other user, in `folder`; true when it ended with 0. With a group, the
// other user holds it as well (a member of a group the player shares).
inline bool as_other_user(const std::filesystem::path& folder, const std::string& script,
                          std::optional<gid_t> group = std::nullopt) {
  const std::string groups = group ? "--groups=" + std::to_string(*group) : "--clear-groups";
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", groups.c_str(), "/bin/sh", "-c",
            script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto status = ended_within(child);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Lets the other user pass through every folder above the path (not into the path's own).
inline void open_the_way(const std::filesystem::path& path) {
  for (std::filesystem::path up = path.parent_path(); up.has_relative_path(); up = up.parent_path()) {
    struct stat info {};
    if (::stat(up.c_str(), &info) == 0 && (info.st_mode & S_IXOTH) == 0)
      ::chmod(up.c_str(), (info.st_mode & 07777) | S_IXOTH);
  }
}

// A folder both users can write to, with the sticky bit, as /tmp is: each may make names there, and
// neither may rename or remove the other's. Its parents are opened for the other user to pass.
inline std::filesystem::path shared_sticky_folder(const std::filesystem::path& path) {
  std::filesystem::create_directories(path);
  open_the_way(path);
  ::chmod(path.c_str(), 01777);
  return path;
}

// A group that the player and the other user share, made in the system's group database for one
// test and removed with it. While it lives the test runs with it as its effective group: a player
// whose own group has another member, as a primary group that every user is in ("users").
// Made without the other user (`other_user_in_it` false), it is the player's group alone until
// let_the_other_user_in().
class SharedGroup {
 public:
  explicit SharedGroup(bool other_user_in_it = true) : name_("kavesk-" + std::to_string(::getpid())) {
    const passwd* other = ::getpwuid(OTHER_UID);
    if (other == nullptr) return;
    other_name_ = other->pw_name;
    const std::string members = other_user_in_it ? "-U " + other_name_ + " " : "";
    const std::string add = "groupadd " + members + name_ + " >/dev/null 2>&1";
    if (std::system(add.c_str()) != 0) return;
    const group* made = ::getgrnam(name_.c_str());
    if (made == nullptr) return;
    previous_ = ::getegid();
    if (::setegid(made->gr_gid) == 0) gid_ = made->gr_gid;
  }
  ~SharedGroup() {
    if (gid_) (void)::setegid(previous_);
    (void)std::system(("groupdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  SharedGroup(const SharedGroup&) = delete;
  SharedGroup& operator=(const SharedGroup&) = delete;

  // None when the group could not be made.
  std::optional<gid_t> gid() const { return gid_; }

  bool let_the_other_user_in() const {
    return std::system(("usermod -a -G " + name_ + " " + other_name_ + " >/dev/null 2>&1").c_str()) == 0;
  }

 private:
  std::string name_;
  std::string other_name_;
  gid_t previous_ = 0;
  std::optional<gid_t> gid_;
};

// Gives the path and everything below it to the user and group, links as links.
inline void give_to(const std::filesystem::path& path, uid_t user, gid_t group) {
  namespace fs = std::filesystem;
  if (fs::is_directory(fs::symlink_status(path))) {
    for (const auto& entry : fs::recursive_directory_iterator(path))
      (void)::lchown(entry.path().c_str(), user, group);
  }
  (void)::lchown(path.c_str(), user, group);
}

// Gives the path and everything below it to the other user.
inline void give_to_other_user(const std::filesystem::path& path) {
  give_to(path, OTHER_UID, OTHER_UID);
}

}  // namespace kavesk::test
