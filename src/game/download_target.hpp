#pragma once
// Where a game download goes: the game folder to create, the work folder beside it that the files
// are downloaded into, and the list token tying both to the game file list. Also the small file
// helpers that detection and the download share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "game/game_files.hpp"

namespace kavesk::game {

namespace fs = std::filesystem;

struct DownloadPlan {
  fs::path target;  // the game folder to be created, exactly as requested
  fs::path work;    // beside it: "KAVESK загрузка игры " and the token's first 12 digits
  std::string token;
};

// Holds the list token of the download that filled the folder (64 hexadecimal digits, no line end).
inline constexpr std::string_view DOWNLOAD_MARKER_NAME = ".kavesk-download";
// The name the picker proposes; the other accepted names are for folders made by earlier builds.
inline constexpr std::string_view PROPOSED_GAME_FOLDER_NAME = "RedDeadRedemption2";

// The game folder to create for a folder the player picked (beside the game when they picked an
// installed one), once it passes the same checks the download makes.
Result<fs::path> inspect_download_folder(const fs::path& chosen, const std::vector<Object>& list,
                                         std::string_view token);

Result<DownloadPlan> derive_game_install_folder(const fs::path& target, std::string_view token);

enum class TargetState { free, complete };
Result<TargetState> check_download_folder_free(const DownloadPlan& plan, const std::vector<Object>& list);

// The token of the folder's marker; none when there is no well-formed marker.
std::optional<std::string> read_download_marker(const fs::path& folder);

// Absent, or the length of a regular file; a folder or a link in its place is an error.
Result<std::optional<std::uint64_t>> existing_file_len(const fs::path& path);
// As existing_file_len, worded for the player, and refusing a file longer than the entry.
Result<std::optional<std::uint64_t>> saved_file_len(const fs::path& path, const Object& entry);
// Creates one folder level; an existing real folder is fine (false: it was there).
Result<bool> ensure_dir(const fs::path& path);

// "Не удалось сохранить {name}: {error}".
std::string save_error_text(const fs::path& path, std::string_view error);

// The path as text for the player and the page; bytes that are no UTF-8 become U+FFFD.
std::string path_text(const fs::path& path);

// The parts of a list path when every part is a usable file name; none otherwise. Keeps a list
// path from naming anything outside the folder it is joined to.
std::optional<std::vector<std::string>> list_path_parts(std::string_view path);

}  // namespace kavesk::game
