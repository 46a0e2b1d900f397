#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/io_error.hpp"
#include "platform/platform.hpp"
#include "platform/posix/ownership.hpp"

namespace kavesk::platform {
namespace {

std::unexpected<std::error_code> refused() {
  return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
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

// A link's target walked as the way from the root is: the folders reached so far, each judged before
// the next name is looked up in it, and the names still to walk.
class LinkWalk {
 public:
  std::expected<LinkEnd, std::error_code> follow(int dir, const std::string& name) {
    UniqueFd start(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!start) return std::unexpected(last_os_error());
    folders_.push_back(std::move(start));
    names_.push_back(name);
    while (!names_.empty()) {
      const std::string next = names_.front();
      names_.pop_front();
      struct stat entry {};
      if (::fstatat(here(), next.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT && names_.empty()) return end_at(next);
        return std::unexpected(last_os_error());
      }
      if (S_ISLNK(entry.st_mode)) {
        if (auto taken = take_target(next, entry); !taken) return std::unexpected(taken.error());
        continue;
      }
      if (names_.empty()) return end_at(next);
      if (auto entered = enter_folder(next, entry); !entered) return std::unexpected(entered.error());
    }
    // The target named a folder reached on the way (the root, or one reached by "..").
    return end_at(".");
  }

 private:
  int here() const { return folders_.back().get(); }

  LinkEnd end_at(const std::string& name) { return LinkEnd{std::move(folders_.back()), name}; }

  std::expected<void, std::error_code> take_target(const std::string& name, const struct stat& link) {
    if (!link_counts(link.st_uid) || ++links_ > MOST_LINKS_ON_THE_WAY) return refused();
    std::string target(static_cast<std::size_t>(link.st_size > 0 ? link.st_size : PATH_MAX) + 1, '\0');
    const ssize_t length = ::readlinkat(here(), name.c_str(), target.data(), target.size());
    // Changed since it was looked at: only the user or root can have done that, and it is not judged.
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return refused();
    target.resize(static_cast<std::size_t>(length));
    const fs::path to(target);
    if (to.is_absolute()) {
      auto root = enter(AT_FDCWD, "/", false);
      if (!root) return std::unexpected(root.error());
      if (!folder_passes_on_the_way(root->get())) return refused();
      folders_.clear();
      folders_.push_back(std::move(*root));
    }
    std::deque<std::string> front;
    for (const auto& part : to.relative_path()) {
      if (part.empty() || part == ".") continue;
      front.push_back(part.string());
    }
    names_.insert(names_.begin(), front.begin(), front.end());
    return {};
  }

  std::expected<void, std::error_code> enter_folder(const std::string& name, const struct stat& entry) {
    if (name == ".." && folders_.size() > 1) {
      folders_.pop_back();
      return {};
    }
    if (!S_ISDIR(entry.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    auto folder = enter(here(), name, false);
    if (!folder) return std::unexpected(folder.error());
    struct stat opened {};
    // Whatever stands there now in place of what was looked at is refused, not judged.
    if (::fstat(folder->get(), &opened) != 0 || opened.st_dev != entry.st_dev ||
        opened.st_ino != entry.st_ino)
      return refused();
    if (!folder_passes_on_the_way(folder->get())) return refused();
    // Above the folder the walk started in, the folder reached takes its place.
    if (name == "..") folders_.pop_back();
    folders_.push_back(std::move(*folder));
    return {};
  }

  std::vector<UniqueFd> folders_;
  std::deque<std::string> names_;
  int links_ = 0;
};

// The next folder on the way: made when missing (with `make`), else what is there when it passes as a
// folder on the way does, a link that counts followed as the whole way is. None for anything else; a
// missing name without `make` is "no such file".
std::expected<std::optional<UniqueFd>, std::error_code> step_down(int here, const std::string& name,
                                                                  bool make) {
  if (make) {
    auto made = make_players_folder_at(here, name);
    if (made) return std::optional<UniqueFd>(std::move(*made));
    if (made.error() != std::errc::file_exists) return std::unexpected(made.error());
  }
  auto end = follow_link_at(here, name);
  if (!end && end.error() == std::errc::too_many_symbolic_link_levels) return std::nullopt;
  if (!end) return std::unexpected(end.error());
  struct stat entry {};
  if (::fstatat(end->folder.get(), end->name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(last_os_error());
  auto folder = enter(end->folder.get(), end->name, false);
  if (!folder) return std::unexpected(folder.error());
  struct stat opened {};
  if (::fstat(folder->get(), &opened) != 0) return std::unexpected(last_os_error());
  if (opened.st_dev != entry.st_dev || opened.st_ino != entry.st_ino ||
      !folder_passes_on_the_way(folder->get()))
    return std::nullopt;
  return std::optional<UniqueFd>(std::move(*folder));
}

}  // namespace

std::expected<LinkEnd, std::error_code> follow_link_at(int dir, const std::string& name) {
  const OwnershipJudgement judgement;
  return LinkWalk().follow(dir, name);
}

std::expected<MadeWay, std::error_code> make_way_to(const fs::path& target, bool make) {
  std::error_code error;
  fs::path absolute = fs::absolute(target, error).lexically_normal();
  if (error) return std::unexpected(error);
  if (!absolute.has_filename()) absolute = absolute.parent_path();
  if (!absolute.has_relative_path())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const OwnershipJudgement judgement;
  const fs::path parent = absolute.parent_path();
  auto current = enter(AT_FDCWD, parent.root_path().string(), true);
  if (!current) return std::unexpected(current.error());
  for (const auto& part : parent.relative_path()) {
    if (part.empty() || part == "." || part == "..") continue;
    auto next = step_down(current->get(), part.string(), make);
    if (!next && !make && next.error() == std::errc::no_such_file_or_directory)
      return MadeWay{{}, folder_ownership_on_disk(absolute)};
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

std::expected<UniqueFd, std::error_code> open_folder_on_the_way(const fs::path& folder) {
  const auto not_passing = std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  std::error_code error;
  const fs::path absolute = fs::absolute(folder, error).lexically_normal();
  if (error) return std::unexpected(error);
  const OwnershipJudgement judgement;
  auto current = enter(AT_FDCWD, absolute.root_path().string(), true);
  if (!current) return std::unexpected(current.error());
  if (!folder_passes_on_the_way(current->get())) return not_passing;
  for (const auto& part : absolute.relative_path()) {
    if (part.empty() || part == "." || part == "..") continue;
    auto next = step_down(current->get(), part.string(), false);
    if (!next) return std::unexpected(next.error());
    if (!*next) return not_passing;
    current = std::move(**next);
  }
  return std::move(*current);
}

}  // namespace kavesk::platform
