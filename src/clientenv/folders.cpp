/*
 * Keeps the player's chosen client folder in one process-wide slot, so every reader sees the same
 * folder, and works out the current folder from it or from the default. It also answers questions
 * asked by path: whether client marker files are present, whether a path is a usable game folder,
 * and how much space is free on the nearest existing folder. A new folder is written to the
 * settings first and published only once that write succeeds. The game path is read through
 * ClientDir::open, so CitizenFX.ini is read only from a folder judged the player's.
 */
#include "clientenv/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "clientenv/client_dir.hpp"
#include "core/files.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace kavesk::clientenv {
namespace {

constexpr std::string_view CLIENT_EXE = "KAVESK_MP.exe";
// Any one of these four makes folder_has_client true. CoreRT.dll is left out of the complete set,
// so a folder holding only CoreRT.dll has a client but not a complete one.
constexpr std::array<std::string_view, 4> CLIENT_MARKERS{"KAVESK_MP.exe", "components.json", "CoreRT.dll",
                                                         "citizen"};
constexpr std::array<std::string_view, 3> COMPLETE_CLIENT_MARKERS{"KAVESK_MP.exe", "components.json",
                                                                  "citizen"};

// Readers (every check of the client folder) never wait for each other; a folder change waits for
// them to leave, so nobody sees half a path.
class ClientDirSlot {
 public:
  void store(std::optional<fs::path> dir) {
    // An empty path becomes none, so current_client_dir falls back to the default instead of
    // building paths on "".
    if (dir && dir->empty()) dir.reset();
    std::unique_lock lock(mutex_);
    dir_ = std::move(dir);
  }
  std::optional<fs::path> get() const {
    std::shared_lock lock(mutex_);
    return dir_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<fs::path> dir_;
};

// A function-local static is built on first use, and that first construction is thread-safe.
ClientDirSlot& client_dir_slot() {
  static ClientDirSlot slot;
  return slot;
}

// "Exists" as the client checks it: its metadata can be read, links followed, whatever its kind.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  // The error_code form never throws: a failed query gives a status that exists() reads as false.
  return fs::exists(fs::status(path, ec));
}

}  // namespace

void store_client_dir(std::optional<fs::path> dir) {
  client_dir_slot().store(std::move(dir));
}

std::optional<fs::path> configured_client_dir() {
  return client_dir_slot().get();
}

fs::path default_client_dir(const Platform& platform) {
  return platform.local_data_dir() / "KAVESK_MP";
}

fs::path current_client_dir(const Platform& platform) {
  return configured_client_dir().value_or(default_client_dir(platform));
}

Status save_client_dir(AppState& state, const Platform& platform, const fs::path& dir, bool keep_build) {
  auto saved = update_settings(state, platform, [&](LauncherSettings& s) {
    s.clientDir = dir;
    if (!keep_build) s.clientBuild = 0;
  });
  // On a failed write, store_client_dir is never reached, so the slot keeps the old folder.
  if (!saved) return fail(format_text("Не удалось сохранить настройки: {}", {saved.error()}));
  store_client_dir(dir);
  return {};
}

Status ensure_players_client_folder(const Platform& platform, const fs::path& dir) {
  // Only foreign is refused: any other ownership, such as a folder not yet there, passes.
  if (platform.folder_ownership(dir) == platform::FolderOwnership::foreign)
    return fail(std::string(NOT_THE_PLAYERS_FOLDER));
  return {};
}

Status ensure_players_client_folder_to_make(const fs::path& dir) {
  if (platform::ownership_of_folder_to_make(dir) == platform::FolderOwnership::foreign)
    return fail(std::string(NOT_THE_PLAYERS_FOLDER));
  return {};
}

std::optional<fs::path> client_exe_path(const Platform& platform) {
  fs::path exe = current_client_dir(platform) / CLIENT_EXE;
  if (!regular_file_at(exe)) return std::nullopt;
  return exe;
}

fs::path citizenfx_ini_path(const Platform& platform) {
  return current_client_dir(platform) / "CitizenFX.ini";
}

fs::path client_data_dir(const fs::path& client_exe) {
  return client_exe.parent_path() / "data";
}

fs::path client_logs_dir(const fs::path& client_exe) {
  return client_exe.parent_path() / "logs";
}

bool folder_has_client(const fs::path& dir) {
  for (auto name : CLIENT_MARKERS) {
    if (metadata_readable(dir / name)) return true;
  }
  return false;
}

bool folder_has_client(int folder) {
  for (auto name : CLIENT_MARKERS) {
    struct stat info {};
    // Flags 0 follow links, so a dangling link to a marker does not count here, unlike a link to a
    // marker that is there.
    if (::fstatat(folder, std::string(name).c_str(), &info, 0) == 0) return true;
  }
  return false;
}

bool folder_has_complete_client(const fs::path& dir) {
  for (auto name : COMPLETE_CLIENT_MARKERS) {
    if (!metadata_readable(dir / name)) return false;
  }
  return true;
}

bool client_present(const Platform& platform) {
  return folder_has_client(current_client_dir(platform));
}

bool is_short_absolute_path(const fs::path& path) {
  // Measured in UTF-16 units, not bytes: 254 units passes and 255 fails.
  return path.is_absolute() && utf16_length(path.native()) < 255;
}

bool is_game_dir(const fs::path& dir) {
  return is_short_absolute_path(dir) && regular_file_at(dir / "RDR2.exe");
}

std::optional<fs::path> read_game_path(const Platform& platform) {
  // Read only from a client folder that is the player's: whatever someone else keeps there is no
  // game folder of the player's.
  const auto client = ClientDir::open(current_client_dir(platform));
  // A refused or failed open reads as no game path, never as an error.
  if (!client) return std::nullopt;
  auto value = client->read_ini_value("IVPath");
  if (!value) return std::nullopt;
  return fs::path(*value);
}

bool game_path_valid(const Platform& platform) {
  const auto path = read_game_path(platform);
  return path && is_game_dir(*path);
}

std::optional<fs::path> nearest_existing_ancestor(const fs::path& path) {
  fs::path current = path;
  for (;;) {
    if (folder_at(current)) return current;
    // The walk stops at the top: "/" has no relative path and "a" has no parent. For "/x/y" it
    // tries /x/y, then /x, then /.
    if (!current.has_relative_path() || !current.has_parent_path() || current.parent_path() == current) {
      return std::nullopt;
    }
    current = current.parent_path();
  }
}

std::optional<std::uint64_t> free_space(const Platform& platform, const fs::path& path) {
  const auto folder = nearest_existing_ancestor(path);
  if (!folder) return std::nullopt;
  return platform.free_space(*folder);
}

bool path_root_missing(const fs::path& path) {
  fs::path top = path;
  while (top.has_parent_path() && top.parent_path() != top) top = top.parent_path();
  return !folder_at(top);
}

}  // namespace kavesk::clientenv
