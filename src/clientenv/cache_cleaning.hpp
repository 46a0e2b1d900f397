#pragma once
// Clearing the client's caches (under data/) and logs (logs/*.log). Files that other software puts
// there (NVIDIA DLSS libraries, the game's process stubs) survive. Links are removed as entries and
// never followed, so nothing outside the client folder is touched: every folder is worked through a
// descriptor opened from the one above, so a sub-folder that another user swaps for a link while it
// is cleared leads nowhere else. Nothing here reports an error: what cannot be removed is skipped.

#include <string>
#include <string_view>
#include <vector>

namespace kavesk::clientenv {

bool is_protected_file_name(std::string_view name);

// What the player asks for: all server caches and the logs, in the client folder opened and judged
// (clientenv/client_dir.hpp). Each cache folder under data/ is cleared, keeping protected files and
// the folders that hold them; gives, in that order, the cache folders that were there.
std::vector<std::string> clear_server_cache_at(int client_folder);
// Before each launch: the general cache and the logs.
void clear_cache_on_launch_at(int client_folder);

}  // namespace kavesk::clientenv
