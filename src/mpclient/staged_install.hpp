#pragma once
// Moving a staged client build into the client folder so that a failure half-way leaves the previous
// client as it was: each replaced file goes to a backup folder first, and a failure puts back, in
// reverse order, everything already moved. The staging and backup folders are the update's own
// folders beside the client folder and are worked only through their descriptors.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clientenv/client_dir.hpp"
#include "core/cancel.hpp"
#include "core/files.hpp"
#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace kavesk::mpclient {

// What the player is told when the update's staging folder no longer stands at its name: moved away
// or replaced by whoever else can change the folder beside the client folder.
inline constexpr std::string_view STAGING_REPLACED = "Папка загрузки клиента перемещена или подменена";

// Appends the paths, relative to the open folder, of every entry below it that is not a folder, in
// the order the file system lists them. A link is an entry like any other, never followed; the own
// folder's mark is left out.
Status list_staged_files(int folder, std::vector<std::filesystem::path>& out);

// Renames `from` in one open folder to `to` in another without replacing. While the system answers
// access denied (an antivirus or the game still letting go of a file) it tries again, 20 attempts
// 100 ms apart; any other failure ends it at once. The failure is "{context}: {system text}".
Status rename_with_retry(int from_dir, const std::string& from, int to_dir, const std::string& to,
                         std::string_view context, const Sleeper& sleep = sleep_for);

// --- the client folder and the folders in it, judged where they are opened, by the one rule of
// clientenv/client_dir.hpp: a folder or file that is not the player's is refused with
// NOT_THE_PLAYERS_FOLDER (a folder) or counts as missing (a file: for the update, one to fetch).
using clientenv::open_players_file_below;
using clientenv::open_players_folder_at;
using clientenv::open_players_folder_below;

// The client folder as one update works with it: its parent and, once it exists, the folder itself,
// opened once and worked through to the end, whatever the names lead to meanwhile.
using ClientFolder = clientenv::ClientFolderPlace;

// Opens the client folder's parent (made as needed) and the client folder when it is there, judged as
// above (clientenv::open_client_folder_place). A folder left marked by a first install that was cut
// short becomes the player's. Refused: a path without a parent.
Result<ClientFolder> open_client_folder(const std::filesystem::path& client_dir);
// Where no install can go: a client folder that is a volume's root has its backup folder on another
// volume, where nothing can be renamed to.
Status refuse_volume_root(const std::filesystem::path& client_dir);

// The backup folders that interrupted or failed installs left beside the client folder (marked as
// the launcher's own) go; every update that succeeds calls it, whichever way it installed.
void remove_earlier_backups(const ClientFolder& client);

// Installs the staging folder, refused when its name beside the client folder no longer holds it.
// With no client folder yet, or an empty one, the staging folder becomes the client folder by one
// rename. After a success the backups that interrupted installs left beside the client folder go too.
Status install_staged_client(OwnFolder& staging, ClientFolder& client, std::uint64_t build,
                             const Sleeper& sleep = sleep_for);
// The same for the client folder at the path, opened for this install alone.
Status install_staged_client(OwnFolder& staging, const std::filesystem::path& client_dir, std::uint64_t build,
                             const Sleeper& sleep = sleep_for);

// How the callers report an install failure: in the install's words, but a folder that is not the
// player's in the player's.
std::string map_install_error(std::string_view failure);

}  // namespace kavesk::mpclient
