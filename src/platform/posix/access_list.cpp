#include "platform/posix/access_list.hpp"

#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/platform.hpp"
#include "platform/posix/held_path.hpp"

namespace kavesk::platform {
namespace {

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

}  // namespace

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

OwnershipJudgement::OwnershipJudgement() {
  if (open_judgement != nullptr) return;
  read_ = std::make_unique<Read>();
  open_judgement = read_.get();
}

OwnershipJudgement::~OwnershipJudgement() {
  if (read_) open_judgement = nullptr;
}

}  // namespace kavesk::platform
