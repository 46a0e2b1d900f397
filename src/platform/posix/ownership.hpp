#pragma once
// Whether a folder is the user's own, read from the disk itself: the backend's answer, which the test
// double gives too, since the folders it is asked about are real ones.

#include "platform/platform.hpp"

namespace kavesk::platform {

FolderOwnership folder_ownership_on_disk(const fs::path& path);

// As many links as the kernel itself follows in one path before it gives up.
inline constexpr int MOST_LINKS_ON_THE_WAY = 40;

// Whether the open folder may stand on the way to the client folder: root's or the user's, and
// writable by no one else unless the sticky bit keeps them off the user's names (as /tmp).
bool folder_passes_on_the_way(int folder);

}  // namespace kavesk::platform
