#pragma once
// Whether a folder is the user's own, read from the disk itself: the backend's answer, which the test
// double gives too, since the folders it is asked about are real ones.

#include <sys/stat.h>

#include <expected>
#include <string>
#include <system_error>

#include "core/unique_fd.hpp"
#include "platform/platform.hpp"

namespace kavesk::platform {

FolderOwnership folder_ownership_on_disk(const fs::path& path);

// As many links as the kernel itself follows in one path before it gives up.
inline constexpr int MOST_LINKS_ON_THE_WAY = 40;

// Whether the open folder may stand on the way to the client folder: root's or the user's, and
// writable by no one else unless the sticky bit keeps them off the user's names (as /tmp). Nobody but
// the user and root may then rename what is in it.
bool folder_passes_on_the_way(int folder);

// The folder at the name, opened to be judged without following a link; one the user may pass but not
// list (mode 0711) is held by its place alone (O_PATH). -1 with errno set when it cannot be.
int open_to_judge(int folder, const char* name);

// The step down into a folder on the way: the very folder `seen` looked at (opened as open_to_judge
// opens it), passing as a folder on the way does; anything else is refused with way_not_the_players.
std::expected<UniqueFd, std::error_code> enter_on_the_way(int here, const std::string& name,
                                                          const struct stat& seen);

// Whether the open file may run as a program that came with the launcher (its window program): by the
// file rule (is_own_file), where a file of root's counts as the user's own, as an installed program is.
bool is_own_or_roots_file(int file);

// The folder at the path, held open, when every folder from the root down to it, itself included,
// passes as a folder on the way does: walked as make_way_to walks, a link followed only when it counts,
// nothing made. Such a way, and every name on it, only the user or root can change. A folder that does
// not pass is refused with "operation not permitted"; a missing one, or a name on the way that is no
// folder, is "no such file".
std::expected<UniqueFd, std::error_code> open_folder_on_the_way(const fs::path& folder);

}  // namespace kavesk::platform
