#pragma once
// Finding installed copies of the game: the publisher launcher's title list, the publisher's
// registry keys, Steam's libraries and the Epic launcher's manifests, after the folder in use and
// the folders the player used before, each folder once. Detection only reads.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace kavesk::game {

namespace fs = std::filesystem;

struct GameCopy {
  std::string path;  // as it was found, never its canonical form
  bool active = false;
  bool s3 = false;  // the launcher's own download made it
  bool operator==(const GameCopy&) const = default;
};

using TitleListKey = std::array<unsigned char, 32>;

// The publisher launcher's key from the deployment values; none when it is not configured.
std::optional<TitleListKey> publisher_title_list_key();

std::vector<GameCopy> detect_game_copies(platform::Platform& platform, const std::vector<fs::path>& game_dirs,
                                         const std::optional<TitleListKey>& title_list_key);

// Folder text as the sources write it: trimmed, with separators in the native form and no trailing
// separator.
fs::path normalize_dir_text(std::string_view text);

// Folders named by the sources, in their own order.
std::vector<fs::path> rockstar_title_dirs(std::string_view plain_text);
std::vector<fs::path> steam_library_paths(std::string_view library_file);
std::optional<fs::path> epic_install_location(std::string_view manifest);

}  // namespace kavesk::game
