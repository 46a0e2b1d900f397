#include "mpclient/staged_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>

#include "clientenv/folders.hpp"
#include "core/io_error.hpp"
#include "platform/platform.hpp"

namespace kavesk::mpclient {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int ATTEMPTS = 20;
constexpr auto RETRY_WAIT = 100ms;
// Beside the client folder: an install's own backup, "KAVESK_MP.backup-{build}-" and a random tail.
constexpr std::string_view BACKUP_PREFIX = "KAVESK_MP.backup-";

// The one failure worth waiting out: access denied, which a scanner or a closing game gives while it
// still holds the file. A sharing violation is not: whoever holds the file keeps it.
bool access_denied(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

Status retried(const std::function<std::error_code()>& step, std::string_view context, const Sleeper& sleep) {
  for (int attempt = 1;; ++attempt) {
    const std::error_code error = step();
    if (!error) return {};
    if (!access_denied(error) || attempt == ATTEMPTS)
      return fail(std::string(context) + ": " + io_error_text(error));
    sleep(RETRY_WAIT, {});
  }
}

bool exists_at(int dir, const std::string& name) {
  struct stat info {};
  return ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// The three folders an install works in; the client folder's own sub-folders judged once for the
// whole install.
struct InstallFolders {
  int staging;
  clientenv::FolderPass& client;
  int backup;
};

// The folder that holds a relative path's file in the client folder, made as needed.
Result<UniqueFd> client_folder_of(const InstallFolders& at, const fs::path& relative) {
  auto folder = at.client.folder(relative.parent_path(), true);
  if (!folder) return fail(folder.error());
  return std::move(**folder);
}

// Puts a backed-up file back over whatever is at its place now (the new build's file). Replacing is
// what makes the old file come back; a rename that refused an existing target would leave it behind.
void put_back(const fs::path& relative, bool installed, const InstallFolders& at, const Sleeper& sleep) {
  const std::string name = relative.filename().string();
  auto target = client_folder_of(at, relative);
  if (!target) return;
  auto backup = open_folder_below(at.backup, relative.parent_path());
  if (backup && exists_at(backup->get(), name)) {
    (void)retried(
        [&] {
          if (::renameat(backup->get(), name.c_str(), target->get(), name.c_str()) == 0)
            return std::error_code();
          return last_os_error();
        },
        "restore", sleep);
  } else if (installed) {
    (void)::unlinkat(target->get(), name.c_str(), 0);  // the build brought it: it was not there before
  }
}

void roll_back(const std::vector<fs::path>& installed, const fs::path& failed, const InstallFolders& at,
               const Sleeper& sleep) {
  put_back(failed, false, at, sleep);
  for (auto it = installed.rbegin(); it != installed.rend(); ++it) put_back(*it, true, at, sleep);
}

Status move_one(const fs::path& relative, const InstallFolders& at, const Sleeper& sleep) {
  const std::string name = relative.filename().string();
  auto source = open_folder_below(at.staging, relative.parent_path());
  if (!source) return fail(io_error_text(source.error()));
  auto target = client_folder_of(at, relative);
  if (!target) return fail(target.error());
  auto backup = make_folders_below(at.backup, relative.parent_path());
  if (!backup) return fail(io_error_text(backup.error()));
  if (exists_at(target->get(), name)) {
    if (auto saved =
            rename_with_retry(target->get(), name, backup->get(), name, "backup current file", sleep);
        !saved)
      return saved;
  }
  return rename_with_retry(source->get(), name, target->get(), name, "install client file", sleep);
}

// Nothing to keep: the whole staging folder becomes the client folder, open to read as a folder the
// player made would be (it was private while it filled). The name was free when the update opened the
// client folder; whatever took it since is judged as the client folder would have been.
Status become_client_folder(OwnFolder& staging, ClientFolder& client) {
  auto folder = become_players_folder(staging, client.parent.get(), client.name, 0755);
  if (!folder) {
    if (!staging.in_place()) return fail(std::string(STAGING_REPLACED));
    if (folder.error() == std::errc::file_exists) {
      if (auto taken = open_players_folder_at(client.parent.get(), client.name); !taken)
        return fail(taken.error());
    }
    return fail(io_error_text(folder.error()));
  }
  client.folder = std::move(*folder);
  return {};
}

// An empty client folder (the player chose it, nothing is in it yet) makes way for the staging folder.
// Only a folder at the name itself goes, never a link the player made to one elsewhere, and only while
// it is empty: the system refuses to remove it otherwise.
bool make_way_for_first_install(const ClientFolder& client) {
  const auto names = names_at(client.folder.get());
  return names && names->empty() && same_object_at(client.parent.get(), client.name, client.folder.get()) &&
         ::unlinkat(client.parent.get(), client.name.c_str(), AT_REMOVEDIR) == 0;
}

Status list_below(int folder, const fs::path& relative, std::vector<fs::path>& out) {
  auto names = names_at(folder);
  if (!names) return fail(io_error_text(names.error()));
  for (const auto& name : *names) {
    if (relative.empty() && name == OWN_FOLDER_MARK) continue;
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(io_error_text(last_os_error()));
    if (!S_ISDIR(info.st_mode)) {
      out.push_back(relative / name);
      continue;
    }
    auto inner = open_folder_at(folder, name);
    if (!inner) return fail(io_error_text(inner.error()));
    if (auto walked = list_below(inner->get(), relative / name, out); !walked) return walked;
  }
  return {};
}

// Every folder of the client's that the files go into is the player's, or nothing is moved at all;
// each is judged once and the files go in through the folder that was judged.
Status ensure_players_folders_for(clientenv::FolderPass& client, const std::vector<fs::path>& staged) {
  for (const auto& relative : staged) {
    if (auto folder = client.folder(relative.parent_path()); !folder) return fail(folder.error());
  }
  return {};
}

}  // namespace

Status list_staged_files(int folder, std::vector<fs::path>& out) {
  return list_below(folder, {}, out);
}

Status rename_with_retry(int from_dir, const std::string& from, int to_dir, const std::string& to,
                         std::string_view context, const Sleeper& sleep) {
  return retried([&] { return rename_at(from_dir, from, to_dir, to); }, context, sleep);
}

Result<ClientFolder> open_client_folder(const fs::path& client_dir) {
  if (!client_dir.has_parent_path() || client_dir.parent_path() == client_dir || !client_dir.has_filename())
    return fail("Некорректный путь установки клиента");
  auto client = clientenv::open_client_folder_place(client_dir);
  if (!client) return fail(client.error());
  if (client->folder) finish_own_folder(client->folder.get(), 0755);
  return client;
}

Status refuse_volume_root(const fs::path& client_dir) {
  if (platform::is_volume_root(client_dir)) return fail("Некорректный путь установки клиента");
  return {};
}

void remove_earlier_backups(const ClientFolder& client) {
  remove_own_folders_at(client.parent.get(), BACKUP_PREFIX);
}

Status install_staged_client(OwnFolder& staging, ClientFolder& client, std::uint64_t build,
                             const Sleeper& sleep) {
  // One judgement for every folder the files go into: the user database is read once.
  const platform::OwnershipJudgement judgement;
  if (!staging.in_place()) return fail(std::string(STAGING_REPLACED));
  if (!client.folder || make_way_for_first_install(client)) {
    if (auto became = become_client_folder(staging, client); !became) return became;
    remove_earlier_backups(client);
    return {};
  }

  std::vector<fs::path> staged;
  if (auto listed = list_staged_files(staging.folder.get(), staged); !listed) return listed;
  clientenv::FolderPass client_pass(client.folder.get());
  if (auto own = ensure_players_folders_for(client_pass, staged); !own) return own;

  const std::string backup_prefix = std::string(BACKUP_PREFIX) + std::to_string(build) + "-";
  auto backup = make_own_folder_at(client.parent.get(), backup_prefix);
  if (!backup) return fail(io_error_text(backup.error()));

  const InstallFolders at{staging.folder.get(), client_pass, backup->folder.get()};
  std::vector<fs::path> installed;
  for (const auto& relative : staged) {
    if (auto moved = move_one(relative, at, sleep); !moved) {
      roll_back(installed, relative, at, sleep);
      return moved;
    }
    installed.push_back(relative);
  }

  (void)remove_own_folder(staging);
  (void)retried([&] { return remove_own_folder(*backup); }, "remove backup", sleep);
  // The client is whole again: what the backups of interrupted installs hold is of no use now.
  remove_earlier_backups(client);
  return {};
}

Status install_staged_client(OwnFolder& staging, const fs::path& client_dir, std::uint64_t build,
                             const Sleeper& sleep) {
  if (auto fit = refuse_volume_root(client_dir); !fit) return fit;
  auto client = open_client_folder(client_dir);
  if (!client) return fail(client.error());
  return install_staged_client(staging, *client, build, sleep);
}

std::string map_install_error(std::string_view failure) {
  if (failure == clientenv::NOT_THE_PLAYERS_FOLDER) return std::string(failure);
  return "install: " + std::string(failure);
}

}  // namespace kavesk::mpclient
