#pragma once
// Moving a staged client build into the client folder so that a failure half-way leaves the previous
// client as it was: each replaced file goes to a backup folder first, and a failure puts back, in
// reverse order, everything already moved.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/result.hpp"

namespace kavesk::mpclient {

// "KAVESK_MP.backup-{build}" beside the client folder: the name earlier versions used for the backup.
// An install keeps its backup in a new private folder named this, '-' and random characters.
std::filesystem::path backup_folder(const std::filesystem::path& client_dir, std::uint64_t build);

// Appends the paths, relative to the root, of every entry below the folder that is not a folder
// (links to folders are walked), in the order the file system lists them.
Status list_staged_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                         std::vector<std::filesystem::path>& out);

// Renames without replacing. While the system answers access denied (an antivirus or the game
// still letting go of a file) it tries again, 20 attempts 100 ms apart; any other failure ends it at
// once. The failure is "{context}: {system text}".
Status rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                         std::string_view context, const Sleeper& sleep = sleep_for);

Status install_staged_client(const std::filesystem::path& staging, const std::filesystem::path& client_dir,
                             std::uint64_t build, const Sleeper& sleep = sleep_for);

// How the callers report an install failure.
std::string map_install_error(std::string_view failure);

}  // namespace kavesk::mpclient
