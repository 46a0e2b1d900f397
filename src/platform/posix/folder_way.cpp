#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/files.hpp"
#include "core/io_error.hpp"
#include "platform/platform.hpp"
#include "platform/posix/ownership.hpp"

namespace kavesk::platform {
namespace {

bool made_by_the_player_or_root(const struct stat& info) {
  return info.st_uid == ::geteuid() || info.st_uid == 0;
}

// A folder on the way that the user may pass but not list (mode 0711) is held by its place alone.
FolderResult enter(int dir, const std::string& name, bool follow_link) {
  const int flags = O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  int fd = ::openat(dir, name.c_str(), O_RDONLY | flags);
  if (fd < 0 && errno == EACCES) fd = ::openat(dir, name.c_str(), O_PATH | flags);
  if (fd < 0) return std::unexpected(last_os_error());
  return UniqueFd(fd);
}

bool same_object(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// The next folder on the way: made when missing, else what is there when the user or root made it.
// None for anything someone else made.
std::expected<std::optional<UniqueFd>, std::error_code> step_down(int here, const std::string& name) {
  auto made = make_players_folder_at(here, name);
  if (made) return std::optional<UniqueFd>(std::move(*made));
  if (made.error() != std::errc::file_exists) return std::unexpected(made.error());
  struct stat entry {};
  if (::fstatat(here, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(last_os_error());
  if (!made_by_the_player_or_root(entry)) return std::nullopt;
  auto folder = enter(here, name, S_ISLNK(entry.st_mode));
  if (!folder) return std::unexpected(folder.error());
  struct stat opened {};
  if (::fstat(folder->get(), &opened) != 0) return std::unexpected(last_os_error());
  if (!S_ISDIR(opened.st_mode) || !made_by_the_player_or_root(opened)) return std::nullopt;
  return std::optional<UniqueFd>(std::move(*folder));
}

}  // namespace

std::expected<MadeWay, std::error_code> make_way_to(const fs::path& target) {
  std::error_code error;
  fs::path absolute = fs::absolute(target, error).lexically_normal();
  if (error) return std::unexpected(error);
  if (!absolute.has_filename()) absolute = absolute.parent_path();
  if (!absolute.has_relative_path())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const fs::path parent = absolute.parent_path();
  auto current = enter(AT_FDCWD, parent.root_path().string(), true);
  if (!current) return std::unexpected(current.error());
  for (const auto& part : parent.relative_path()) {
    if (part.empty() || part == "." || part == "..") continue;
    auto next = step_down(current->get(), part.string());
    if (!next) return std::unexpected(next.error());
    if (!*next) return MadeWay{};
    current = std::move(**next);
  }
  MadeWay way{{}, folder_ownership_on_disk(absolute)};
  if (way.target == FolderOwnership::foreign) return way;
  auto judged = enter(AT_FDCWD, parent.string(), true);
  if (!judged || !same_object(judged->get(), current->get())) return MadeWay{};
  way.parent = std::move(*current);
  return way;
}

}  // namespace kavesk::platform
