#pragma once
// config.json: where it lives, how it is read (leniently, never failing) and written (whole, through
// a temporary sibling of each save's own and a rename), and the one way the settings change after start.

#include <filesystem>
#include <functional>
#include <string>

#include "core/app_state.hpp"
#include "core/data_folders.hpp"
#include "core/result.hpp"

namespace kavesk {

// The launcher's data folder, created (with its parents) on every call as the launcher makes a folder
// of its own (DataFolders::make_own_folder); a failure to create it shows up later as a failed write.
std::filesystem::path app_data_dir(const DataFolders& folders);
// Where that folder is, nothing made.
std::filesystem::path app_data_path(const DataFolders& folders);
std::filesystem::path settings_path(const DataFolders& folders);

// Reads config.json when it is a regular file of the player's; anything else there gives defaults.
LauncherSettings load_settings(const DataFolders& folders);
// Removes what saves of config.json cut short by a kill left beside it. Only for the one launcher
// that writes it (the single instance), before it saves: a save running meanwhile would fail.
void remove_unfinished_settings_saves(const DataFolders& folders);
// Parses the bytes of a config.json by the same rules (exposed for tests and tools).
LauncherSettings parse_settings(std::string_view bytes);
// The exact bytes save_settings writes.
std::string settings_text(const LauncherSettings& settings);
// Writes the whole record; the error is the file system's text (io_error_text).
Status save_settings(const DataFolders& folders, const LauncherSettings& settings);

// Changes a copy under the settings lock, writes it while still holding the lock, and keeps the copy
// only when the write succeeded. The write's failure text goes back to the caller, who words it.
Status update_settings(AppState& state, const DataFolders& folders,
                       const std::function<void(LauncherSettings&)>& change);

LauncherSettings settings_snapshot(const AppState& state);

// Moves the folder to the front of the list, dropping every entry that names the same folder.
void remember_game_dir(std::vector<std::filesystem::path>& dirs, const std::filesystem::path& dir);

}  // namespace kavesk
