#pragma once
// Whether a folder is the user's own, read from the disk itself: the backend's answer, which the test
// double gives too, since the folders it is asked about are real ones.

#include "platform/platform.hpp"

namespace kavesk::platform {

FolderOwnership folder_ownership_on_disk(const fs::path& path);

}  // namespace kavesk::platform
