#include "mpclient/staged_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "core/files.hpp"
#include "core/io_error.hpp"
#include "platform/platform.hpp"

namespace kavesk::mpclient {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int ATTEMPTS = 20;
constexpr auto RETRY_WAIT = 100ms;

// The one failure worth waiting out: access denied, which a scanner or a closing game gives while it
// still holds the file. A sharing violation is not: whoever holds the file keeps it.
bool access_denied(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return last_os_error();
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

bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

Status create_holding_folder(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return fail(io_error_text(error));
  return {};
}

// Puts a backed-up file back over whatever is at its place now (the new build's file). Replacing is
// what makes the old file come back; a rename that refused an existing target would leave it behind.
void restore_from_backup(const fs::path& backup, const fs::path& target, const Sleeper& sleep) {
  (void)retried(
      [&] {
        std::error_code error;
        fs::rename(backup, target, error);
        return error;
      },
      "restore", sleep);
}

void roll_back(const std::vector<fs::path>& installed, const fs::path& failed, const fs::path& client_dir,
               const fs::path& backup_dir, const Sleeper& sleep) {
  if (exists_at(backup_dir / failed)) restore_from_backup(backup_dir / failed, client_dir / failed, sleep);
  for (auto it = installed.rbegin(); it != installed.rend(); ++it) {
    const fs::path target = client_dir / *it;
    const fs::path backup = backup_dir / *it;
    if (exists_at(backup)) {
      restore_from_backup(backup, target, sleep);
    } else {
      std::error_code ignored;
      fs::remove(target, ignored);  // the build brought it: it was not there before
    }
  }
}

Status move_one(const fs::path& relative, const fs::path& staging, const fs::path& client_dir,
                const fs::path& backup_dir, const Sleeper& sleep) {
  const fs::path target = client_dir / relative;
  const fs::path backup = backup_dir / relative;
  if (auto made = create_holding_folder(target); !made) return made;
  if (auto made = create_holding_folder(backup); !made) return made;
  if (exists_at(target)) {
    if (auto saved = rename_with_retry(target, backup, "backup current file", sleep); !saved) return saved;
  }
  return rename_with_retry(staging / relative, target, "install client file", sleep);
}

}  // namespace

fs::path backup_folder(const fs::path& client_dir, std::uint64_t build) {
  return client_dir.parent_path() / ("KAVESK_MP.backup-" + std::to_string(build));
}

Status list_staged_files(const fs::path& root, const fs::path& folder, std::vector<fs::path>& out) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return fail(io_error_text(error));
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return fail(io_error_text(error));
    const bool is_folder = it->is_directory(error);
    if (error) return fail(io_error_text(error));
    if (is_folder) {
      if (auto walked = list_staged_files(root, it->path(), out); !walked) return walked;
    } else {
      out.push_back(it->path().lexically_relative(root));
    }
  }
  if (error) return fail(io_error_text(error));
  return {};
}

Status rename_with_retry(const fs::path& from, const fs::path& to, std::string_view context,
                         const Sleeper& sleep) {
  return retried([&] { return rename_no_replace(from, to); }, context, sleep);
}

Status install_staged_client(const fs::path& staging, const fs::path& client_dir, std::uint64_t build,
                             const Sleeper& sleep) {
  // The backup folder goes beside the client folder and every file is renamed across to it; a
  // client folder that is a volume's root has its sibling on another volume, so nothing could move
  // and the backup folder would be left there.
  if (!client_dir.has_parent_path() || client_dir.parent_path() == client_dir ||
      platform::is_volume_root(client_dir))
    return fail("Некорректный путь установки клиента");
  std::error_code error;
  fs::create_directories(client_dir.parent_path(), error);
  if (error) return fail(io_error_text(error));

  (void)fs::status(client_dir, error);
  if (error) {
    // Nothing to keep: the whole staging folder becomes the client folder, open to read as a folder
    // the player made would be (the staging folder was private while it filled).
    (void)::chmod(staging.c_str(), 0755);
    if (auto moved = rename_no_replace(staging, client_dir)) return fail(io_error_text(moved));
    return {};
  }

  // A backup left under the fixed name of earlier versions goes (a link there is removed, never
  // followed); this install's own backup is a new private folder nobody could have put anything at.
  const fs::path old_backup = backup_folder(client_dir, build);
  if (exists_at(old_backup)) {
    if (auto removed = retried([&] { return remove_tree(old_backup); }, "remove old backup", sleep); !removed)
      return removed;
  }
  auto parent = open_folder(client_dir.parent_path());
  if (!parent) return fail(io_error_text(parent.error()));
  auto backup_name = make_private_folder_at(parent->get(), old_backup.filename().string() + "-");
  if (!backup_name) return fail(io_error_text(backup_name.error()));
  const fs::path backup_dir = client_dir.parent_path() / *backup_name;

  std::vector<fs::path> staged;
  if (auto listed = list_staged_files(staging, staging, staged); !listed) return listed;

  std::vector<fs::path> installed;
  for (const auto& relative : staged) {
    if (auto moved = move_one(relative, staging, client_dir, backup_dir, sleep); !moved) {
      roll_back(installed, relative, client_dir, backup_dir, sleep);
      return moved;
    }
    installed.push_back(relative);
  }

  (void)remove_tree(staging);
  (void)retried([&] { return remove_tree(backup_dir); }, "remove backup", sleep);
  return {};
}

std::string map_install_error(std::string_view failure) {
  return "install: " + std::string(failure);
}

}  // namespace kavesk::mpclient
