#include "platform/posix/ownership.hpp"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/io_error.hpp"
#include "core/unique_fd.hpp"
#include "platform/posix/held_path.hpp"
#include "platform/posix/posix_platform.hpp"

namespace kavesk::platform {
namespace {

bool is_player_or_root(uid_t user) {
  return user == ::geteuid() || user == 0;
}

// --- who is in a group, as the system's user database tells
// A judgement reads the database at most once: the group's members from the group database, and one
// walk of the accounts for those whose primary group it is (and for the members' names), kept until
// the judgement ends and never longer, so the next one sees the accounts as they are by then.

std::optional<uid_t> account_named(const char* name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return found->pw_uid;
}

struct Account {
  std::string name;
  uid_t user;
  gid_t group;
};

// The passwd walk is one enumeration per process; the lock keeps two judgements from sharing it.
std::vector<Account> every_account() {
  static std::mutex walk;
  const std::lock_guard lock(walk);
  ::setpwent();
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  std::vector<Account> accounts;
  while (::getpwent_r(&entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    accounts.push_back({found->pw_name, found->pw_uid, found->pw_gid});
  ::endpwent();
  return accounts;
}

}  // namespace

// What one judgement has read of the user database.
struct OwnershipJudgement::Read {
  std::optional<std::vector<Account>> accounts;
  std::map<gid_t, bool> groups_alone;

  const std::vector<Account>& all_accounts() {
    if (!accounts) accounts = every_account();
    return *accounts;
  }

  // A name the database does not know counts as someone else: the name may be given to a new account.
  // A source that cannot be walked (a directory service) may still know it by name.
  bool is_player_or_root_named(const char* name) {
    for (const auto& account : all_accounts()) {
      if (account.name == name) return is_player_or_root(account.user);
    }
    const auto user = account_named(name);
    return user && is_player_or_root(*user);
  }

  bool members_are_the_player_alone(gid_t group) {
    std::vector<char> buffer(65536);
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
      return false;
    for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
      if (!is_player_or_root_named(*member)) return false;
    }
    return true;
  }

  bool no_one_else_has_it_as_primary_group(gid_t group) {
    for (const auto& account : all_accounts()) {
      if (account.group == group && !is_player_or_root(account.user)) return false;
    }
    return true;
  }

  // A group that may write is harmless only when it is the player's own and nobody else is in it: a
  // primary group shared by every user (such as "users") lets each of them change the folder.
  bool is_the_players_group_alone(gid_t group) {
    if (group != ::getegid()) return false;
    if (const auto known = groups_alone.find(group); known != groups_alone.end()) return known->second;
    const bool alone = members_are_the_player_alone(group) && no_one_else_has_it_as_primary_group(group);
    groups_alone.emplace(group, alone);
    return alone;
  }
};

namespace {

// The judgement open on this thread; none outside one.
thread_local OwnershipJudgement::Read* open_judgement = nullptr;

bool is_the_players_group_alone(gid_t group) {
  if (open_judgement != nullptr) return open_judgement->is_the_players_group_alone(group);
  OwnershipJudgement::Read once;
  return once.is_the_players_group_alone(group);
}

// --- the access list

struct AclDeleter {
  void operator()(void* acl) const { ::acl_free(acl); }
};
using AclHandle = std::unique_ptr<std::remove_pointer_t<acl_t>, AclDeleter>;

// A folder held only by its place (O_PATH) has its list read through the descriptor's name in /proc.
acl_t read_access_acl(int folder) {
  acl_t acl = ::acl_get_fd(folder);
  if (acl != nullptr || errno != EBADF) return acl;
  return ::acl_get_file(held_path(folder).c_str(), ACL_TYPE_ACCESS);
}

bool grants_write(acl_entry_t entry) {
  acl_permset_t permissions = nullptr;
  return ::acl_get_permset(entry, &permissions) == 0 && ::acl_get_perm(permissions, ACL_WRITE) == 1;
}

// Whether an entry of the list lets anyone but the player (or root) write. The mask bounds every
// entry but the owner's and the others'; the others' write of an access list is the mode's and judged
// there, that of a default list (`with_others`) is the list's own.
bool acl_lets_others_write(acl_t acl, gid_t owning_group, bool with_others = false) {
  bool mask_writes = true;
  acl_entry_t entry = nullptr;
  for (int at = ACL_FIRST_ENTRY; ::acl_get_entry(acl, at, &entry) == 1; at = ACL_NEXT_ENTRY) {
    acl_tag_t tag{};
    if (::acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK) mask_writes = grants_write(entry);
  }
  if (!mask_writes) return false;
  for (int at = ACL_FIRST_ENTRY; ::acl_get_entry(acl, at, &entry) == 1; at = ACL_NEXT_ENTRY) {
    acl_tag_t tag{};
    if (::acl_get_tag_type(entry, &tag) != 0) return true;
    if (tag == ACL_OTHER && with_others && grants_write(entry)) return true;
    if (tag != ACL_USER && tag != ACL_GROUP && tag != ACL_GROUP_OBJ) continue;
    if (!grants_write(entry)) continue;
    if (tag == ACL_GROUP_OBJ) {
      if (!is_the_players_group_alone(owning_group)) return true;
      continue;
    }
    void* qualifier = ::acl_get_qualifier(entry);
    if (qualifier == nullptr) return true;
    const bool harmless = tag == ACL_USER ? is_player_or_root(*static_cast<uid_t*>(qualifier))
                                          : is_the_players_group_alone(*static_cast<gid_t*>(qualifier));
    ::acl_free(qualifier);
    if (!harmless) return true;
  }
  return false;
}

// Whether anyone but the folder's owner, the player and root may write into the folder: by the mode
// for all, by its group, or by a named entry of its access list.
bool others_may_write(int folder, const struct stat& info) {
  if ((info.st_mode & S_IWOTH) != 0) return true;
  const AclHandle acl(read_access_acl(folder));
  if (!acl) {
    // A file system without access lists has the mode alone; one whose list cannot be read is not
    // known to be safe.
    if (errno != ENOTSUP) return true;
    return (info.st_mode & S_IWGRP) != 0 && !is_the_players_group_alone(info.st_gid);
  }
  return acl_lets_others_write(acl.get(), info.st_gid);
}

// What is made in the folder inherits its default list, and the client makes its folders and files
// there as the player: a writer the list names could change them. Their group is the folder's when
// the folder hands its group down (set-group-ID), else the player's.
bool default_acl_lets_others_write(int folder, const struct stat& info) {
  // Most folders have none, which the descriptor tells without a path; one held only by its place
  // (O_PATH) answers through its name in /proc.
  if (::fgetxattr(folder, "system.posix_acl_default", nullptr, 0) < 0 &&
      (errno == ENODATA || errno == ENOTSUP))
    return false;
  const AclHandle acl(::acl_get_file(held_path(folder).c_str(), ACL_TYPE_DEFAULT));
  if (!acl) return errno != ENOTSUP;
  const gid_t inherited = (info.st_mode & S_ISGID) != 0 ? info.st_gid : ::getegid();
  return acl_lets_others_write(acl.get(), inherited, true);
}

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

// The names to walk, "." and empty ones left out: a path that ends in a separator names its folder.
void push_names(std::deque<std::string>& names, const fs::path& path) {
  std::deque<std::string> front;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    front.push_back(part.string());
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
// wherever it stands: "no such file", with the folder reached last still held.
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

  void push(const fs::path& path) { push_names(names_, path); }
  void push_name(const std::string& name) { names_.push_front(name); }

  // Walks to the last name: gives the folder that holds it and the name, where nothing, or anything
  // but a link, stands ("." when the walk ended at a folder it reached on the way).
  std::expected<LinkEnd, std::error_code> to_end() {
    while (!names_.empty()) {
      const std::string name = names_.front();
      names_.pop_front();
      if (name == "..") {
        if (auto up = go_up(); !up) return std::unexpected(up.error());
        continue;
      }
      struct stat entry {};
      if (::fstatat(here(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (!nothing_there(errno)) return std::unexpected(last_os_error());
        if (names_.empty()) return end_at(name);
        return leads_nowhere();
      }
      if (S_ISLNK(entry.st_mode)) {
        if (auto taken = take_target(name, entry); !taken) return std::unexpected(taken.error());
        continue;
      }
      if (names_.empty()) return end_at(name);
      if (!S_ISDIR(entry.st_mode)) return leads_nowhere();
      auto folder = enter_on_the_way(here(), name, entry);
      if (!folder) return std::unexpected(folder.error());
      folders_.push_back(std::move(*folder));
    }
    return end_at(".");
  }

  // The folder reached last: where a walk that led nowhere stopped.
  int here() const { return folders_.back().get(); }

 private:
  Walk() = default;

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
  std::deque<std::string> names_;
  int links_ = 0;
};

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

// The path walked from the root; what the walk ends at is judged as the client folder. `to_make`: it
// is judged as a folder the launcher is about to make there (ownership_of_folder_to_make).
FolderOwnership judge_way(const fs::path& path, bool to_make) {
  const OwnershipJudgement judgement;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return FolderOwnership::foreign;
  auto walk = Walk::from_root();
  if (!walk) return FolderOwnership::foreign;
  walk->push(absolute);
  auto end = walk->to_end();
  if (!end) {
    if (end.error() != std::errc::no_such_file_or_directory) return FolderOwnership::foreign;
    return to_make ? made_in(walk->here()) : FolderOwnership::missing;
  }
  struct stat entry {};
  if (::fstatat(end->folder.get(), end->name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (!nothing_there(errno)) return FolderOwnership::foreign;
    return to_make ? made_in(end->folder.get()) : FolderOwnership::missing;
  }
  // Not a folder (a link there now was put since the walk looked): it cannot be the client folder.
  if (!S_ISDIR(entry.st_mode)) return FolderOwnership::foreign;
  UniqueFd folder(open_to_judge(end->folder.get(), end->name.c_str()));
  struct stat opened {};
  // Whatever stands there now in place of what was looked at is refused, not judged.
  if (!folder || ::fstat(folder.get(), &opened) != 0 || opened.st_dev != entry.st_dev ||
      opened.st_ino != entry.st_ino)
    return FolderOwnership::foreign;
  return judged_last(folder.get());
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

OwnershipJudgement::OwnershipJudgement() {
  if (open_judgement != nullptr) return;
  read_ = std::make_unique<Read>();
  open_judgement = read_.get();
}

OwnershipJudgement::~OwnershipJudgement() {
  if (read_) open_judgement = nullptr;
}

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
