/*
 * Walks a folder path from the root one name at a time, each step through the descriptor of the
 * folder before it, so a name swapped during the walk cannot send it elsewhere. step_down makes or
 * follows each name and enters it. make_way_to walks a target's parent and returns its descriptor
 * with the target's ownership; open_folder_on_the_way walks the folder itself. Both keep an
 * OwnershipJudgement open, so that group checks made on this thread during the walk share one read
 * of the user database.
 */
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

// The folder at the path, links followed; one the user may pass but not list is held by its place.
UniqueFd open_by_path(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Only EACCES falls back: a folder that can be passed but not listed is held with O_PATH. Any
  // other failure returns the invalid descriptor, and the caller reads errno.
  if (fd >= 0 || errno != EACCES) return UniqueFd(fd);
  return UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

bool same_object(int a, int b) {
  struct stat first {};
  struct stat second {};
  // Device and inode together name one object, and a failing fstat counts as a different one.
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// The next folder on the way: made when missing (with `make`), else what the one walk reaches at the
// name, entered as every folder on the way is. None for a way that is refused; a name that leads
// nowhere is "no such file".
std::expected<std::optional<UniqueFd>, std::error_code> step_down(int here, const std::string& name,
                                                                  bool make) {
  // An existing folder is no error here: file_exists falls through to the same follow-and-enter
  // path that a walk without make takes.
  if (make) {
    auto made = make_players_folder_at(here, name);
    if (made) return std::optional<UniqueFd>(std::move(*made));
    if (made.error() != std::errc::file_exists) return std::unexpected(made.error());
  }
  auto end = follow_link_at(here, name);
  if (!end && way_refused(end.error())) return std::nullopt;
  if (!end) return std::unexpected(end.error());
  struct stat entry {};
  // Stats the entry where the link walk ended without following it again, so enter_on_the_way
  // judges what is actually at that name.
  if (::fstatat(end->folder.get(), end->name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(last_os_error());
  auto folder = enter_on_the_way(end->folder.get(), end->name, entry);
  if (!folder && way_refused(folder.error())) return std::nullopt;
  if (!folder) return std::unexpected(folder.error());
  return std::optional<UniqueFd>(std::move(*folder));
}

}  // namespace

std::expected<MadeWay, std::error_code> make_way_to(const fs::path& target, bool make) {
  std::error_code error;
  fs::path absolute = fs::absolute(target, error).lexically_normal();
  if (error) return std::unexpected(error);
  // A trailing separator leaves an empty filename, so /a/b/ becomes /a/b with parent /a. The root
  // alone has no relative path and is refused.
  if (!absolute.has_filename()) absolute = absolute.parent_path();
  if (!absolute.has_relative_path())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const OwnershipJudgement judgement;
  const fs::path parent = absolute.parent_path();
  UniqueFd current = open_by_path(parent.root_path());
  if (!current) return std::unexpected(last_os_error());
  for (const auto& part : parent.relative_path()) {
    if (part.empty() || part == "." || part == "..") continue;
    auto next = step_down(current.get(), part.string(), make);
    // Without make, a folder missing on the way is no error: the answer carries no parent, only
    // what the disk says of the target.
    if (!next && !make && next.error() == std::errc::no_such_file_or_directory)
      return MadeWay{{}, folder_ownership_on_disk(absolute)};
    if (!next) return std::unexpected(next.error());
    if (!*next) return MadeWay{};
    current = std::move(**next);
  }
  MadeWay way{{}, folder_ownership_on_disk(absolute)};
  if (way.target == FolderOwnership::foreign) return way;
  const UniqueFd judged = open_by_path(parent);
  // The walked descriptor is handed out only when the parent, opened by path now, is the same
  // object. Otherwise the answer is an empty MadeWay.
  if (!judged || !same_object(judged.get(), current.get())) return MadeWay{};
  way.parent = std::move(current);
  return way;
}

std::expected<UniqueFd, std::error_code> open_folder_on_the_way(const fs::path& folder) {
  const auto not_passing = std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  std::error_code error;
  const fs::path absolute = fs::absolute(folder, error).lexically_normal();
  if (error) return std::unexpected(error);
  const OwnershipJudgement judgement;
  UniqueFd current = open_by_path(absolute.root_path());
  if (!current) return std::unexpected(last_os_error());
  if (!folder_passes_on_the_way(current.get())) return not_passing;
  for (const auto& part : absolute.relative_path()) {
    if (part.empty() || part == "." || part == "..") continue;
    auto next = step_down(current.get(), part.string(), false);
    if (!next) return std::unexpected(next.error());
    if (!*next) return not_passing;
    current = std::move(**next);
  }
  return current;
}

}  // namespace kavesk::platform
