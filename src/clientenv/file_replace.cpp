#include "clientenv/file_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "core/files.hpp"
#include "core/io_error.hpp"
#include "core/unique_fd.hpp"
#include "platform/platform.hpp"

namespace kavesk::clientenv {
namespace fs = std::filesystem;
namespace {

std::error_code os_error(int error) {
  return {error, std::system_category()};
}

// What stands at a name: a regular file, nothing, or a failure. A link is read, never followed.
struct Entry {
  bool present = false;
  struct stat info {};
};

std::expected<Entry, std::error_code> entry_at(int dir, const std::string& name) {
  Entry entry;
  if (::fstatat(dir, name.c_str(), &entry.info, AT_SYMLINK_NOFOLLOW) == 0) {
    entry.present = true;
    return entry;
  }
  if (errno == ENOENT) return entry;
  return std::unexpected(last_os_error());
}

// The regular file at the name, or where a link that counts leads (platform::follow_link_at): its
// folder, name and metadata. Nothing there: a place whose entry is not present.
struct Resolved {
  platform::LinkEnd place;
  Entry entry;
};

std::expected<Resolved, std::error_code> resolve(int dir, const std::string& name) {
  auto place = platform::follow_link_at(dir, name);
  if (!place) return std::unexpected(place.error());
  auto entry = entry_at(place->folder.get(), place->name);
  if (!entry) return std::unexpected(entry.error());
  // A link there now was put since the walk looked: it is not judged.
  if (entry->present && S_ISLNK(entry->info.st_mode)) return std::unexpected(os_error(ELOOP));
  if (entry->present && !S_ISREG(entry->info.st_mode)) return std::unexpected(os_error(EINVAL));
  return Resolved{std::move(*place), *entry};
}

}  // namespace

std::string settings_failure_text(const std::error_code& error) {
  if (error == std::errc::invalid_argument || platform::way_refused(error))
    return std::string(SETTINGS_FILE_REFUSED);
  return io_error_text(error);
}

std::expected<std::string, std::error_code> read_file_bytes_at(int dir, const std::string& name) {
  auto resolved = resolve(dir, name);
  if (!resolved) return std::unexpected(resolved.error());
  if (!resolved->entry.present) return std::unexpected(os_error(ENOENT));
  // Never waits: whatever took the name since it was looked at is looked at again before it is read.
  const UniqueFd fd(::openat(resolved->place.folder.get(), resolved->place.name.c_str(),
                             O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(last_os_error());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(info.st_mode)) return std::unexpected(os_error(EINVAL));
  auto bytes = read_whole_file(fd.get());
  if (!bytes) return std::unexpected(last_os_error());
  return std::move(*bytes);
}

std::expected<std::string, std::error_code> read_file_bytes(const fs::path& path) {
  auto folder = open_folder(path.has_parent_path() ? path.parent_path() : fs::path("."));
  if (!folder) return std::unexpected(folder.error());
  return read_file_bytes_at(folder->get(), path.filename().string());
}

std::error_code replace_file_at(int dir, const std::string& name, std::string_view bytes) {
  auto resolved = resolve(dir, name);
  if (!resolved) return resolved.error();
  const int folder = resolved->place.folder.get();
  const std::string& file = resolved->place.name;
  // One replacement at a time in the launcher, the only writer of these names: each sweeps what
  // replacements cut short by a kill left beside its file, which is then never a running one's file.
  static std::mutex one_at_a_time;
  const std::lock_guard replacing(one_at_a_time);
  remove_unfinished_saves_at(folder, file);
  if (!resolved->entry.present) return save_whole_file_at(folder, file, bytes, 0644);
  return save_whole_file_at(folder, file, bytes, resolved->entry.info.st_mode & 07777, SavedMode::exact);
}

Status replace_file(const fs::path& path, std::string_view bytes) {
  auto folder = open_folder(path.has_parent_path() ? path.parent_path() : fs::path("."));
  if (!folder) return fail(io_error_text(folder.error()));
  if (auto error = replace_file_at(folder->get(), path.filename().string(), bytes))
    return fail(io_error_text(error));
  return {};
}

}  // namespace kavesk::clientenv
