#pragma once
// Clearing the client's caches (under data/) and logs (logs/*.log). Files that other software puts
// there (NVIDIA DLSS libraries, the game's process stubs) survive. Links are removed as entries and
// never followed, so nothing outside the client folder is touched: every folder is worked through a
// descriptor opened from the one above, so a sub-folder that another user swaps for a link while it
// is cleared leads nowhere else. Nothing here reports an error: what cannot be removed is skipped.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavesk::clientenv {

bool is_protected_file_name(std::string_view name);

// Clears each named folder under `data_dir` (itself no link), keeping protected files and the folders
// that hold them; gives, in list order, the names that were there.
std::vector<std::string> remove_data_folders(const std::filesystem::path& data_dir,
                                             const std::vector<std::string>& names);

// What the player asks for: all server caches and the logs, in the client folder opened and judged
// (clientenv/client_dir.hpp). Gives the cache folders found.
std::vector<std::string> clear_server_cache_at(int client_folder);
// Before each launch: the general cache and the logs.
void clear_cache_on_launch_at(int client_folder);
// The same for the client folder that holds the program's path.
std::vector<std::string> clear_server_cache(const std::filesystem::path& client_exe);
void clear_cache_on_launch(const std::filesystem::path& client_exe);

}  // namespace kavesk::clientenv
