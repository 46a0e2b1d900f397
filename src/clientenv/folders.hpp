#pragma once
// Where the multiplayer client lives, whether a folder holds one, where its configuration, data and
// logs are, whether a folder is a usable game folder, and the free space of a path's volume.
// Nothing here reports an error: missing files and failed queries read as false, none or the default.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/app_state.hpp"
#include "core/result.hpp"
#include "platform/platform.hpp"

namespace kavesk::clientenv {

using platform::Platform;
namespace fs = std::filesystem;

// --- the client folder the player chose (process-wide; empty until start-up publishes config.json's)
// Replaces it; none or an empty path brings back the default folder.
void store_client_dir(std::optional<fs::path> dir);
std::optional<fs::path> configured_client_dir();

fs::path default_client_dir(const Platform& platform);
fs::path current_client_dir(const Platform& platform);

// Sets clientDir in the settings (resetting clientBuild unless `keep_build`), writes config.json,
// and publishes the folder; nothing changes when the write fails.
Status save_client_dir(AppState& state, const Platform& platform, const fs::path& dir, bool keep_build);

// --- whose the client folder is
// What the player is told of a client folder that is not the player's own (platform::FolderOwnership).
inline constexpr std::string_view NOT_THE_PLAYERS_FOLDER =
    "Папка KAVESK_MP принадлежит другому пользователю или открыта для записи другим. Выберите другую папку";
// The client is installed into this folder and started from it as the player, so it must be the
// player's own: another user's folder, one others may write to, a link another user put at its
// name, or a way to it that another user can change is refused with NOT_THE_PLAYERS_FOLDER. Nothing there yet
// passes: what the launcher makes there is the player's.
Status ensure_players_client_folder(const Platform& platform, const fs::path& dir);
// The same for the client folder a set is to make at the path, as the pick judges it before and the
// set once it has made it: a folder that is not there yet is judged as it will be once made, with
// what it inherits from the folder above (platform::ownership_of_folder_to_make).
Status ensure_players_client_folder_to_make(const fs::path& dir);

// --- inside a client folder
// The client executable of the current folder, only when it is a regular file.
std::optional<fs::path> client_exe_path(const Platform& platform);
fs::path citizenfx_ini_path(const Platform& platform);
fs::path client_data_dir(const fs::path& client_exe);
fs::path client_logs_dir(const fs::path& client_exe);

// Any one client marker is there (whatever its kind).
bool folder_has_client(const fs::path& dir);
// The same in an open folder.
bool folder_has_client(int folder);
// All three markers of a complete client are there.
bool folder_has_complete_client(const fs::path& dir);
bool client_present(const Platform& platform);

// --- the game folder
// Absolute and shorter than 255 UTF-16 units, the limit the client's own path handling has.
bool is_short_absolute_path(const fs::path& path);
bool is_game_dir(const fs::path& dir);
// The game folder kept in the current client's CitizenFX.ini.
std::optional<fs::path> read_game_path(const Platform& platform);
// The game folder kept there still holds the game (asked by the launch before it starts the client).
bool game_path_valid(const Platform& platform);

// --- volumes
std::optional<fs::path> nearest_existing_ancestor(const fs::path& path);
// Bytes free for this user on the volume of the path's nearest existing folder.
std::optional<std::uint64_t> free_space(const Platform& platform, const fs::path& path);
// The topmost folder of the path (its drive, or "/" here) is not there: the drive was removed.
bool path_root_missing(const fs::path& path);

}  // namespace kavesk::clientenv
