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

// A folder on the way to the client folder: nobody but the player and root may rename what is in it,
// so root's or the player's, and writable by others only when the sticky bit keeps them off the
// player's names (as /tmp).
bool passes_on_the_way(int folder) {
  struct stat info {};
  if (::fstat(folder, &info) != 0 || !is_folder_of_the_player_or_root(info)) return false;
  return (info.st_mode & S_ISVTX) != 0 || !others_may_write(folder, info);
}

// A folder the player may pass but not list (mode 0711) is held by its place alone.
int open_to_judge(int folder, const char* name) {
  const int fd = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != EACCES) return fd;
  return ::openat(folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool nothing_there(int error) {
  return error == ENOENT || error == ENOTDIR;
}

FolderOwnership judged_last(int folder) {
  return is_own_folder(folder) ? FolderOwnership::own : FolderOwnership::foreign;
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

// A secure-path walk, as OpenSSH's StrictModes and systemd's chase judge a path: from the root down,
// each folder opened by descriptor from the one above it without following a link, each judged before
// the next name is looked up in it. A link on the way counts only when the player or root made it (in
// a folder that passed, nobody else can have changed it); its target is then walked the same way.
class SecureWalk {
 public:
  // `to_make`: the path is judged as a folder the launcher is about to make there
  // (ownership_of_folder_to_make).
  explicit SecureWalk(bool to_make = false) : to_make_(to_make) {}

  FolderOwnership judge(const fs::path& path) {
    const OwnershipJudgement judgement;
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return FolderOwnership::foreign;
    if (!enter_root()) return FolderOwnership::foreign;
    push_names(names_, absolute);
    while (!names_.empty()) {
      const std::string name = names_.front();
      names_.pop_front();
      if (name == "..") {
        if (folders_.size() > 1) folders_.pop_back();
        continue;
      }
      if (const auto ended = step(name)) {
        if (*ended == FolderOwnership::missing && to_make_) return made_in_the_last_folder();
        return *ended;
      }
    }
    // The walk ended at a folder it had judged on the way (a root, or one reached by ".."): it is
    // the client folder itself, judged as such.
    return judged_last(folders_.back().get());
  }

 private:
  bool enter_root() {
    folders_.clear();
    UniqueFd root(open_to_judge(AT_FDCWD, "/"));
    if (!root || !passes_on_the_way(root.get())) return false;
    folders_.push_back(std::move(root));
    return true;
  }

  // Nothing is at the name in the folder reached last: the folder made there, and each one made on the
  // way to it, inherits that folder's default access list as its own, which the folder rule judges.
  FolderOwnership made_in_the_last_folder() {
    const int here = folders_.back().get();
    struct stat info {};
    if (::fstat(here, &info) != 0 || default_acl_lets_others_write(here, info))
      return FolderOwnership::foreign;
    return FolderOwnership::missing;
  }

  // Looks the name up in the folder reached so far; an answer when the walk ends there.
  std::optional<FolderOwnership> step(const std::string& name) {
    const int here = folders_.back().get();
    struct stat entry {};
    if (::fstatat(here, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
      return nothing_there(errno) ? FolderOwnership::missing : FolderOwnership::foreign;
    if (S_ISLNK(entry.st_mode)) return follow(name, entry);
    const bool last = names_.empty();
    // Not a folder: the client folder cannot be made below it, and it cannot be the client folder.
    if (!S_ISDIR(entry.st_mode)) return last ? FolderOwnership::foreign : FolderOwnership::missing;
    UniqueFd folder(open_to_judge(here, name.c_str()));
    struct stat opened {};
    // Whatever stands there now in place of what was looked at is refused, not judged.
    if (!folder || ::fstat(folder.get(), &opened) != 0 || opened.st_dev != entry.st_dev ||
        opened.st_ino != entry.st_ino)
      return FolderOwnership::foreign;
    if (last) return judged_last(folder.get());
    if (!passes_on_the_way(folder.get())) return FolderOwnership::foreign;
    folders_.push_back(std::move(folder));
    return std::nullopt;
  }

  std::optional<FolderOwnership> follow(const std::string& name, const struct stat& link) {
    if (!link_counts(link.st_uid) || ++links_ > MOST_LINKS_ON_THE_WAY) return FolderOwnership::foreign;
    std::string target(static_cast<std::size_t>(link.st_size > 0 ? link.st_size : PATH_MAX) + 1, '\0');
    const ssize_t length = ::readlinkat(folders_.back().get(), name.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return FolderOwnership::foreign;
    target.resize(static_cast<std::size_t>(length));
    const fs::path to(target);
    // An absolute target is walked from the root again; a relative one from the folder holding the link.
    if (to.is_absolute()) folders_.resize(1);
    push_names(names_, to);
    return std::nullopt;
  }

  bool to_make_;
  std::vector<UniqueFd> folders_;
  std::deque<std::string> names_;
  int links_ = 0;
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
  return passes_on_the_way(folder);
}

FolderOwnership folder_ownership_on_disk(const fs::path& path) {
  if (path.empty()) return FolderOwnership::foreign;
  return SecureWalk().judge(path);
}

FolderOwnership ownership_of_folder_to_make(const fs::path& path) {
  if (path.empty()) return FolderOwnership::foreign;
  return SecureWalk(true).judge(path);
}

FolderOwnership PosixPlatform::folder_ownership(const fs::path& path) const {
  return folder_ownership_on_disk(path);
}

}  // namespace kavesk::platform
