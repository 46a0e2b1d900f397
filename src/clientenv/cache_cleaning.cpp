#include "clientenv/cache_cleaning.hpp"

#include <unistd.h>

#include "clientenv/folders.hpp"
#include "core/text.hpp"

namespace kavesk::clientenv {
namespace fs = std::filesystem;
namespace {

// unlink and rmdir rather than fs::remove: a file removal must never take a folder, and neither may
// follow a link.
void remove_entry(const fs::path& path) {
  ::unlink(path.c_str());
}
void remove_empty_folder(const fs::path& path) {
  ::rmdir(path.c_str());
}

bool is_real_folder(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

}  // namespace

bool is_protected_file_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return (lower.starts_with("nvngx_") && lower.ends_with(".dll")) || lower.ends_with("gameprocess.exe") ||
         lower.ends_with("gtaprocess.exe");
}

bool clean_dir_keep_protected(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  bool kept = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    if (is_real_folder(path)) {
      if (clean_dir_keep_protected(path))
        kept = true;
      else
        remove_empty_folder(path);
    } else if (is_protected_file_name(path.filename().string())) {
      kept = true;
    } else {
      remove_entry(path);
    }
  }
  return kept;
}

std::vector<std::string> remove_data_folders(const fs::path& data_dir,
                                             const std::vector<std::string>& names) {
  std::vector<std::string> found;
  for (const auto& name : names) {
    const fs::path path = data_dir / name;
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) continue;
    if (fs::is_symlink(status)) {
      // A link in place of a cache folder goes as a link; what it points to is not the client's.
      remove_entry(path);
    } else if (!clean_dir_keep_protected(path)) {
      remove_empty_folder(path);
    }
    found.push_back(name);
  }
  return found;
}

void delete_client_logs(const fs::path& logs_dir) {
  std::error_code ec;
  fs::directory_iterator it(logs_dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (ascii_lower(it->path().filename().string()).ends_with(".log")) remove_entry(it->path());
  }
}

std::vector<std::string> clear_server_cache(const fs::path& client_exe) {
  auto found =
      remove_data_folders(client_data_dir(client_exe), {"cache", "server-cache", "server-cache-priv"});
  delete_client_logs(client_logs_dir(client_exe));
  return found;
}

void clear_cache_on_launch(const fs::path& client_exe) {
  remove_data_folders(client_data_dir(client_exe), {"cache"});
  delete_client_logs(client_logs_dir(client_exe));
}

}  // namespace kavesk::clientenv
