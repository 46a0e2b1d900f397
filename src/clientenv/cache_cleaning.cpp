#include "clientenv/cache_cleaning.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clientenv/folders.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace kavesk::clientenv {
namespace {

bool is_real_folder_at(int dir, const std::string& name) {
  struct stat info {};
  return ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

// How opening a name judged a folder fails when it is no folder any more (a link or a file now).
bool no_longer_a_folder(const std::error_code& error) {
  return error == std::errc::not_a_directory || error == std::errc::too_many_symbolic_link_levels;
}

// unlinkat without AT_REMOVEDIR: a file removal must never take a folder, nor follow a link.
void remove_entry_at(int dir, const std::string& name) {
  (void)::unlinkat(dir, name.c_str(), 0);
}

bool clean_folder_keep_protected(int folder);

// A folder that was emptied loses its name only while the name still holds it.
void remove_cleaned_folder_at(int dir, const std::string& name, int folder) {
  if (same_object_at(dir, name, folder)) (void)remove_empty_folder_at(dir, name);
}

// Clears one entry of a folder; gives whether anything was kept.
bool clean_entry_at(int dir, const std::string& name) {
  if (is_real_folder_at(dir, name)) {
    auto folder = open_folder_at(dir, name);
    if (folder) {
      if (clean_folder_keep_protected(folder->get())) return true;
      remove_cleaned_folder_at(dir, name, folder->get());
      return false;
    }
    // A folder that cannot be listed goes when it is empty; one swapped since is judged as it is now.
    if (!no_longer_a_folder(folder.error())) {
      (void)remove_empty_folder_at(dir, name);
      return false;
    }
  }
  if (is_protected_file_name(name)) return true;
  remove_entry_at(dir, name);
  return false;
}

// Empties the open folder except for protected files and the folders that hold them; gives whether
// anything was kept.
bool clean_folder_keep_protected(int folder) {
  const auto names = names_at(folder);
  if (!names) return false;
  bool kept = false;
  for (const auto& name : *names) kept = clean_entry_at(folder, name) || kept;
  return kept;
}

std::vector<std::string> remove_data_folders_at(int data_dir, const std::vector<std::string>& names) {
  std::vector<std::string> found;
  for (const auto& name : names) {
    struct stat info {};
    if (::fstatat(data_dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    found.push_back(name);
    if (S_ISLNK(info.st_mode)) {
      // A link in place of a cache folder goes as a link; what it points to is not the client's.
      remove_entry_at(data_dir, name);
      continue;
    }
    auto folder = open_folder_at(data_dir, name);
    if (folder) {
      if (!clean_folder_keep_protected(folder->get()))
        remove_cleaned_folder_at(data_dir, name, folder->get());
    } else if (!no_longer_a_folder(folder.error())) {
      (void)remove_empty_folder_at(data_dir, name);
    }
  }
  return found;
}

void delete_client_logs_at(int client_folder) {
  const auto logs = open_folder_at(client_folder, "logs");
  if (!logs) return;
  const auto names = names_at(logs->get());
  if (!names) return;
  for (const auto& name : *names) {
    if (ascii_lower(name).ends_with(".log")) remove_entry_at(logs->get(), name);
  }
}

std::vector<std::string> remove_client_data_folders_at(int client_folder,
                                                       const std::vector<std::string>& names) {
  const auto data = open_folder_at(client_folder, "data");
  if (!data) return {};
  return remove_data_folders_at(data->get(), names);
}

}  // namespace

bool is_protected_file_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return (lower.starts_with("nvngx_") && lower.ends_with(".dll")) || lower.ends_with("gameprocess.exe") ||
         lower.ends_with("gtaprocess.exe");
}

std::vector<std::string> clear_server_cache_at(int client_folder) {
  auto found = remove_client_data_folders_at(client_folder, {"cache", "server-cache", "server-cache-priv"});
  delete_client_logs_at(client_folder);
  return found;
}

void clear_cache_on_launch_at(int client_folder) {
  remove_client_data_folders_at(client_folder, {"cache"});
  delete_client_logs_at(client_folder);
}

}  // namespace kavesk::clientenv
