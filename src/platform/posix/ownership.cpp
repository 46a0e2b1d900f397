#include "platform/posix/ownership.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/unique_fd.hpp"
#include "platform/posix/posix_platform.hpp"

namespace kavesk::platform {
namespace {

bool nothing_there(int error) {
  return error == ENOENT || error == ENOTDIR;
}

FolderOwnership judged(int folder) {
  return is_own_folder(folder) ? FolderOwnership::own : FolderOwnership::foreign;
}

// The folder that an opening gave, or what its failure says about the name.
FolderOwnership judged_open(int fd) {
  if (fd < 0) return nothing_there(errno) ? FolderOwnership::missing : FolderOwnership::foreign;
  const UniqueFd folder(fd);
  return judged(folder.get());
}

}  // namespace

bool is_own_folder(int folder) {
  struct stat info {};
  if (::fstat(folder, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  if ((info.st_mode & S_IWOTH) != 0) return false;
  // A group that may write is harmless only when it is the user's own.
  return (info.st_mode & S_IWGRP) == 0 || info.st_gid == ::getegid();
}

FolderOwnership folder_ownership_on_disk(const fs::path& path) {
  // "dir/KAVESK_MP/" names the folder KAVESK_MP.
  const fs::path folder = path.has_filename() || !path.has_parent_path() ? path : path.parent_path();
  if (folder.empty()) return FolderOwnership::foreign;
  if (!folder.has_filename() || folder.filename() == "." || folder.filename() == "..") {
    // A root, or a name that is no entry of its own: judged as the path reaches it.
    return judged_open(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  const fs::path parent_path = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
  const UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return nothing_there(errno) ? FolderOwnership::missing : FolderOwnership::foreign;
  const std::string name = folder.filename().string();

  struct stat entry {};
  if (::fstatat(parent.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
    return nothing_there(errno) ? FolderOwnership::missing : FolderOwnership::foreign;
  if (S_ISLNK(entry.st_mode)) {
    // Only the user's own link may stand for the folder; then what it leads to is judged.
    if (entry.st_uid != ::geteuid()) return FolderOwnership::foreign;
    return judged_open(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!S_ISDIR(entry.st_mode)) return FolderOwnership::foreign;
  // Without following: a link put at the name since it was looked at is refused, not judged.
  return judged_open(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

FolderOwnership PosixPlatform::folder_ownership(const fs::path& path) const {
  return folder_ownership_on_disk(path);
}

}  // namespace kavesk::platform
