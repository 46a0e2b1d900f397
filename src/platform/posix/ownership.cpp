#include "platform/posix/ownership.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/io_error.hpp"
#include "core/unique_fd.hpp"
#include "platform/posix/access_list.hpp"
#include "platform/posix/posix_platform.hpp"

namespace kavesk::platform {
namespace {

bool is_folder_of_the_player_or_root(const struct stat& info) {
  return S_ISDIR(info.st_mode) && is_player_or_root(info.st_uid);
}

bool nothing_there(int error) {
  return error == ENOENT || error == ENOTDIR;
}

std::unexpected<std::error_code> leads_nowhere() {
  return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

std::unexpected<std::error_code> refused() {
  return std::unexpected(way_not_the_players());
}

// A name to walk; `to_make`: one of the caller's path that is made where it is missing on the way.
struct Name {
  std::string text;
  bool to_make = false;
};

// The names to walk, "." and empty ones left out: a path that ends in a separator names its folder.
void push_names(std::deque<Name>& names, const fs::path& path, bool to_make) {
  std::deque<Name> front;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    front.push_back({part.string(), to_make});
  }
  names.insert(names.begin(), front.begin(), front.end());
}

// The one walk of a way, as OpenSSH's StrictModes and systemd's chase judge a path: from a folder
// held, each folder opened by descriptor from the one above it without following a link, each judged
// before the next name is looked up in it. A link, on the way or at the last name, counts only when
// the player or root made it (in a folder that passed, nobody else can have changed it); its target is
// then walked the same way, a relative one from the folder holding the link, an absolute one from the
// root. The root is opened and judged once, when the walk first needs it, and every absolute target
// is walked from that very root. A name on the way that is missing, or is no folder, leads nowhere,
// wherever it stands: "no such file", with the folder reached last still held. A name of the caller's
// path pushed to be made is, where it is missing on the way, made as the player's folder, and then
// looked at and entered as any folder on the way, whoever made it; a link's target is never made.
class Walk {
 public:
  // From the root.
  static std::expected<Walk, std::error_code> from_root() {
    Walk walk;
    auto root = walk.root();
    if (!root) return std::unexpected(root.error());
    walk.folders_.push_back(std::move(*root));
    return walk;
  }
  // From an open folder of the caller's, judged already.
  static std::expected<Walk, std::error_code> from(int folder) {
    Walk walk;
    UniqueFd start(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!start) return std::unexpected(last_os_error());
    walk.folders_.push_back(std::move(start));
    return walk;
  }

  void push(const fs::path& path, bool to_make = false) { push_names(names_, path, to_make); }
  void push_name(const std::string& name) { names_.push_front({name}); }

  // Walks to the last name: gives the folder that holds it and the name, where nothing, or anything
  // but a link, stands ("." when the walk ended at a folder it reached on the way).
  std::expected<LinkEnd, std::error_code> to_end() {
    auto last = walk(false);
    if (!last) return std::unexpected(last.error());
    return end_at(last->value_or("."));
  }

  // Walks every name as a folder on the way, the last one too: gives the folder reached, which the
  // walk also goes on from.
  std::expected<UniqueFd, std::error_code> to_folder() {
    if (auto walked = walk(true); !walked) return std::unexpected(walked.error());
    UniqueFd reached(::fcntl(here(), F_DUPFD_CLOEXEC, 0));
    if (!reached) return std::unexpected(last_os_error());
    return reached;
  }

  // The folder reached last: where a walk that led nowhere stopped.
  int here() const { return folders_.back().get(); }

 private:
  Walk() = default;

  // Steps down the names; the last one, unless `enter_last`, is left where it stands and given back.
  std::expected<std::optional<std::string>, std::error_code> walk(bool enter_last) {
    while (!names_.empty()) {
      const Name name = names_.front();
      names_.pop_front();
      if (name.text == "..") {
        if (auto up = go_up(); !up) return std::unexpected(up.error());
        continue;
      }
      const bool last = names_.empty() && !enter_last;
      struct stat entry {};
      if (::fstatat(here(), name.text.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (!nothing_there(errno)) return std::unexpected(last_os_error());
        if (last) return name.text;
        if (!name.to_make) return leads_nowhere();
        if (auto made = make_players_folder_at(here(), name.text);
            !made && made.error() != std::errc::file_exists)
          return std::unexpected(made.error());
        // Whoever made it first, what stands there now is looked at and entered as any name is.
        names_.push_front({name.text});
        continue;
      }
      if (S_ISLNK(entry.st_mode)) {
        if (auto taken = take_target(name.text, entry); !taken) return std::unexpected(taken.error());
        continue;
      }
      if (last) return name.text;
      if (!S_ISDIR(entry.st_mode)) {
        // A folder to make cannot be made where something else stands: the maker is told so.
        if (name.to_make) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
        return leads_nowhere();
      }
      auto folder = enter_on_the_way(here(), name.text, entry);
      if (!folder) return std::unexpected(folder.error());
      folders_.push_back(std::move(*folder));
    }
    return std::nullopt;
  }

  LinkEnd end_at(const std::string& name) {
    UniqueFd holder = std::move(folders_.back());
    folders_.pop_back();
    return LinkEnd{std::move(holder), name};
  }

  std::expected<UniqueFd, std::error_code> root() {
    if (!root_) {
      UniqueFd opened(open_to_judge(AT_FDCWD, "/"));
      if (!opened) return std::unexpected(last_os_error());
      if (!folder_passes_on_the_way(opened.get())) return refused();
      root_ = std::move(opened);
    }
    UniqueFd copy(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) return std::unexpected(last_os_error());
    return copy;
  }

  // A folder reached on the way is let go; above the folder the walk started in, the folder reached
  // is judged as every folder on the way is and takes its place.
  std::expected<void, std::error_code> go_up() {
    if (folders_.size() > 1) {
      folders_.pop_back();
      return {};
    }
    struct stat entry {};
    if (::fstatat(here(), "..", &entry, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_os_error());
    auto above = enter_on_the_way(here(), "..", entry);
    if (!above) return std::unexpected(above.error());
    folders_.back() = std::move(*above);
    return {};
  }

  std::expected<void, std::error_code> take_target(const std::string& name, const struct stat& link) {
    if (!link_counts(link.st_uid)) return refused();
    if (++links_ > MOST_LINKS_ON_THE_WAY)
      return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    std::string target(static_cast<std::size_t>(link.st_size > 0 ? link.st_size : PATH_MAX) + 1, '\0');
    const ssize_t length = ::readlinkat(here(), name.c_str(), target.data(), target.size());
    // Changed since it was looked at: whatever it is now was not judged.
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return refused();
    target.resize(static_cast<std::size_t>(length));
    const fs::path to(target);
    if (to.is_absolute()) {
      auto root = this->root();
      if (!root) return std::unexpected(root.error());
      folders_.clear();
      folders_.push_back(std::move(*root));
    }
    push(to);
    return {};
  }

  UniqueFd root_;
  std::vector<UniqueFd> folders_;
  std::deque<Name> names_;
  int links_ = 0;
};

// The path's last name, where a folder is to stand, with the folders above it: a path that ends in a
// separator or in "." names the folder before it. One that ends in ".." names no folder by a name of
// its own, and the root none at all. Nothing is tidied away as text: a ".." on the way is the walk's
// to follow on the disk, as the kernel does, from the folder it stands in.
std::expected<fs::path, std::error_code> named_target(const fs::path& absolute) {
  fs::path named = absolute;
  while (named.has_relative_path() && (!named.has_filename() || named.filename() == "."))
    named = named.parent_path();
  if (!named.has_relative_path() || named.filename() == "..")
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return named;
}

// The folder at the walk's end, opened as what was looked at: "no such file" where nothing is,
// "not a directory" where something else is, and anything that stands there now in place of what
// was looked at is refused, not judged.
std::expected<UniqueFd, std::error_code> end_folder(const LinkEnd& end) {
  struct stat entry {};
  if (::fstatat(end.folder.get(), end.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (nothing_there(errno)) return leads_nowhere();
    return std::unexpected(last_os_error());
  }
  // A link there now was put since the walk looked.
  if (S_ISLNK(entry.st_mode)) return refused();
  if (!S_ISDIR(entry.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  UniqueFd folder(open_to_judge(end.folder.get(), end.name.c_str()));
  struct stat opened {};
  if (!folder || ::fstat(folder.get(), &opened) != 0 || opened.st_dev != entry.st_dev ||
      opened.st_ino != entry.st_ino)
    return refused();
  return folder;
}

FolderOwnership judged_last(int folder) {
  return is_own_folder(folder) ? FolderOwnership::own : FolderOwnership::foreign;
}

// Nothing is at the name in the folder reached last: the folder made there, and each one made on the
// way to it, inherits that folder's default access list as its own, which the folder rule judges.
FolderOwnership made_in(int folder) {
  struct stat info {};
  if (::fstat(folder, &info) != 0 || default_acl_lets_others_write(folder, info))
    return FolderOwnership::foreign;
  return FolderOwnership::missing;
}

// What the walk ends at, judged as the client folder. `to_make`: it is judged as a folder the launcher
// is about to make there (ownership_of_folder_to_make).
FolderOwnership judge_end(Walk& walk, bool to_make) {
  auto end = walk.to_end();
  if (!end) {
    if (end.error() != std::errc::no_such_file_or_directory) return FolderOwnership::foreign;
    return to_make ? made_in(walk.here()) : FolderOwnership::missing;
  }
  auto folder = end_folder(*end);
  if (folder) return judged_last(folder->get());
  if (folder.error() != std::errc::no_such_file_or_directory) return FolderOwnership::foreign;
  return to_make ? made_in(end->folder.get()) : FolderOwnership::missing;
}

// Every name of the path walked from the root as a folder on the way, the last one entered too; with
// `make`, the names missing on the way are made. Gives the folder reached; `walk` is the walk, to go on
// from there.
std::expected<UniqueFd, std::error_code> down_from_root(const fs::path& path, bool make,
                                                        std::optional<Walk>& walk) {
  auto from_root = Walk::from_root();
  if (!from_root) return std::unexpected(from_root.error());
  walk.emplace(std::move(*from_root));
  walk->push(path, make);
  return walk->to_folder();
}

// The path walked from the root, what it ends at judged as judge_end judges it.
FolderOwnership judge_way(const fs::path& path, bool to_make) {
  const OwnershipJudgement judgement;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return FolderOwnership::foreign;
  auto walk = Walk::from_root();
  if (!walk) return FolderOwnership::foreign;
  walk->push(absolute);
  return judge_end(*walk, to_make);
}

// Why the walk refused a way: its own code, so that no caller reads a kernel's cause into it. Its
// number is the kernel's for a link it was told not to follow.
class WayCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "kavesk-way"; }
  std::string message(int) const override {
    return "путь проходит через ссылку или папку другого пользователя либо папку, открытую для записи "
           "другим";
  }
};

}  // namespace

bool is_own_folder(int folder) {
  struct stat info {};
  if (::fstat(folder, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  const OwnershipJudgement judgement;
  return !others_may_write(folder, info) && !default_acl_lets_others_write(folder, info);
}

namespace {

bool passes_the_file_rule(int file, bool roots_too) {
  struct stat info {};
  if (::fstat(file, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) return false;
  if (info.st_uid != ::geteuid() && !(roots_too && info.st_uid == 0)) return false;
  return !others_may_write(file, info);
}

}  // namespace

bool is_own_file(int file) {
  return passes_the_file_rule(file, false);
}

bool is_own_or_roots_file(int file) {
  return passes_the_file_rule(file, true);
}

bool link_counts(std::uint32_t owner) {
  return is_player_or_root(static_cast<uid_t>(owner));
}

bool folder_passes_on_the_way(int folder) {
  struct stat info {};
  if (::fstat(folder, &info) != 0 || !is_folder_of_the_player_or_root(info)) return false;
  return (info.st_mode & S_ISVTX) != 0 || !others_may_write(folder, info);
}

int open_to_judge(int folder, const char* name) {
  const int fd = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != EACCES) return fd;
  return ::openat(folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::expected<UniqueFd, std::error_code> enter_on_the_way(int here, const std::string& name,
                                                          const struct stat& seen) {
  UniqueFd folder(open_to_judge(here, name.c_str()));
  if (!folder) return std::unexpected(last_os_error());
  struct stat opened {};
  if (::fstat(folder.get(), &opened) != 0) return std::unexpected(last_os_error());
  // Whatever stands there now in place of what was looked at is refused, not judged.
  if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino || !folder_passes_on_the_way(folder.get()))
    return refused();
  return folder;
}

std::error_code way_not_the_players() {
  static const WayCategory category;
  return {ELOOP, category};
}

bool way_refused(const std::error_code& error) {
  return error == way_not_the_players() || error == std::errc::too_many_symbolic_link_levels;
}

std::expected<LinkEnd, std::error_code> follow_link_at(int dir, const std::string& name) {
  const OwnershipJudgement judgement;
  auto walk = Walk::from(dir);
  if (!walk) return std::unexpected(walk.error());
  walk->push_name(name);
  return walk->to_end();
}

std::expected<MadeWay, std::error_code> make_way_to(const fs::path& target, bool make) {
  std::error_code error;
  const fs::path given = fs::absolute(target, error);
  if (error) return std::unexpected(error);
  const auto absolute = named_target(given);
  if (!absolute) return std::unexpected(absolute.error());
  const OwnershipJudgement judgement;
  std::optional<Walk> walk;
  auto parent = down_from_root(absolute->parent_path(), make, walk);
  if (!parent && way_refused(parent.error())) return MadeWay{};
  if (!parent && !make && parent.error() == std::errc::no_such_file_or_directory)
    return MadeWay{{}, FolderOwnership::missing};
  if (!parent) return std::unexpected(parent.error());
  walk->push_name(absolute->filename().string());
  MadeWay way{{}, judge_end(*walk, false)};
  if (way.target != FolderOwnership::foreign) way.parent = std::move(*parent);
  return way;
}

namespace {

using Why = OwnFolderRefusal;

std::unexpected<OwnFolderRefused> own_folder_refusal(Why why, std::error_code error = {}) {
  return std::unexpected(OwnFolderRefused{why, error});
}

// What the walk met, as the player is to hear it.
std::unexpected<OwnFolderRefused> walk_refusal(const std::error_code& error) {
  if (way_refused(error)) return own_folder_refusal(Why::way);
  if (error == std::errc::no_such_file_or_directory) return own_folder_refusal(Why::missing);
  if (error == std::errc::not_a_directory) return own_folder_refusal(Why::not_a_folder);
  return own_folder_refusal(Why::failed, error);
}

}  // namespace

std::expected<UniqueFd, OwnFolderRefused> hold_own_folder_at(int dir, const std::string& name, bool make,
                                                             bool closed) {
  const OwnershipJudgement judgement;
  // Made only where nothing stands at the name itself: a link there is followed, never made through.
  bool made = false;
  struct stat entry {};
  if (::fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (!nothing_there(errno)) return own_folder_refusal(Why::failed, last_os_error());
    if (!make) return own_folder_refusal(Why::missing);
    const auto failure = make_folder_at(dir, name, true);
    if (failure && failure != std::errc::file_exists) return own_folder_refusal(Why::failed, failure);
    made = !failure;
  }
  auto held = [&]() -> std::expected<UniqueFd, OwnFolderRefused> {
    auto walk = Walk::from(dir);
    if (!walk) return own_folder_refusal(Why::failed, walk.error());
    walk->push_name(name);
    auto end = walk->to_end();
    if (!end) return walk_refusal(end.error());
    auto folder = end_folder(*end);
    if (!folder) return walk_refusal(folder.error());
    struct stat info {};
    if (::fstat(folder->get(), &info) != 0) return own_folder_refusal(Why::failed, last_os_error());
    if (info.st_uid != ::geteuid()) return own_folder_refusal(Why::another_users);
    // Made here for the user alone, whatever the umask took of the owner's rights.
    if (made && ::fchmod(folder->get(), 0700) != 0) return own_folder_refusal(Why::failed, last_os_error());
    if (made) info.st_mode = (info.st_mode & ~07777) | 0700;
    if (!is_own_folder(folder->get())) return own_folder_refusal(Why::others_may_write);
    if (closed && (info.st_mode & 077) != 0) return own_folder_refusal(Why::others_may_enter);
    return std::move(*folder);
  }();
  if (!held && made) (void)remove_empty_folder_at(dir, name);
  return held;
}

std::expected<UniqueFd, OwnFolderRefused> hold_own_folder(const fs::path& path, bool make, bool closed) {
  std::error_code error;
  const fs::path given = fs::absolute(path, error);
  if (error) return own_folder_refusal(Why::failed, error);
  const auto absolute = named_target(given);
  if (!absolute) return own_folder_refusal(Why::failed, absolute.error());
  const OwnershipJudgement judgement;
  std::optional<Walk> walk;
  auto parent = down_from_root(absolute->parent_path(), make, walk);
  if (!parent) return walk_refusal(parent.error());
  return hold_own_folder_at(parent->get(), absolute->filename().string(), make, closed);
}

void Platform::make_own_folder(const fs::path& folder) const {
  if (const auto parent = open_folder(folder.parent_path()))
    (void)hold_own_folder_at(parent->get(), folder.filename().string(), true, false);
}

std::expected<UniqueFd, std::error_code> open_folder_on_the_way(const fs::path& folder) {
  std::error_code error;
  const fs::path absolute = fs::absolute(folder, error);
  if (error) return std::unexpected(error);
  const OwnershipJudgement judgement;
  std::optional<Walk> walk;
  auto reached = down_from_root(absolute, false, walk);
  if (!reached && way_refused(reached.error()))
    return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  return reached;
}

FolderOwnership folder_ownership_on_disk(const fs::path& path) {
  if (path.empty()) return FolderOwnership::foreign;
  return judge_way(path, false);
}

FolderOwnership ownership_of_folder_to_make(const fs::path& path) {
  if (path.empty()) return FolderOwnership::foreign;
  return judge_way(path, true);
}

FolderOwnership PosixPlatform::folder_ownership(const fs::path& path) const {
  return folder_ownership_on_disk(path);
}

}  // namespace kavesk::platform
