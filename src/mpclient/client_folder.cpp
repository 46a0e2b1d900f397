#include "mpclient/client_folder.hpp"

#include <charconv>

#include "clientenv/folders.hpp"
#include "clientenv/processes.hpp"
#include "core/files.hpp"
#include "core/io_error.hpp"
#include "core/text.hpp"

namespace kavesk::mpclient {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view CLIENT_FOLDER_NAME = "KAVESK_MP";
constexpr std::size_t LONGEST_PATH = 120;

constexpr std::string_view NOT_LOCAL = "Выберите папку на локальном диске";
constexpr std::string_view TOO_LONG = "Слишком длинный путь. Выберите папку ближе к корню диска";
constexpr std::string_view IN_GAME_FOLDER = "Нельзя устанавливать KAVESK_MP в папку Red Dead Redemption 2";
constexpr std::string_view OCCUPIED = "Папка KAVESK_MP здесь уже занята другими файлами. Выберите другую";
constexpr std::string_view DRIVE_MISSING = "Диск недоступен";
constexpr std::string_view NOT_WRITABLE = "Нет прав на запись в эту папку. Выберите другую";

bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

// A drive root on Windows; here the mount point that holds the path, since nothing on another
// volume can be renamed into place.
bool is_root(const fs::path& path) {
  return platform::is_volume_root(path);
}

bool inside_game_folder(const fs::path& dir) {
  for (fs::path current = dir;; current = current.parent_path()) {
    std::error_code ec;
    if (fs::is_regular_file(current / "RDR2.exe", ec)) return true;
    if (is_root(current)) return false;
  }
}

bool empty_listable_folder(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it == fs::directory_iterator();
}

// A folder holding anything other than a client would get the client's files mixed into it.
bool free_for_client(const fs::path& dir) {
  std::error_code ec;
  const auto status = fs::status(dir, ec);
  if (!fs::exists(status)) return true;
  if (fs::is_directory(status) && empty_listable_folder(dir)) return true;
  return looks_like_client_folder(dir);
}

// The folders the launcher makes, the client folder and any missing one on the way to it, are the
// player's, readable by all and writable by the player alone: the way to the client folder must be
// nobody else's to change. Folders already there are kept as they are, for the ownership check to
// judge.
Status make_client_folder(const fs::path& dir) {
  const fs::path folder = dir.has_filename() ? dir : dir.parent_path();
  auto way = platform::make_way_to(folder);
  if (!way) return fail(format_text("Не удалось создать папку: {}", {io_error_text(way.error())}));
  if (way->target == platform::FolderOwnership::foreign)
    return fail(std::string(clientenv::NOT_THE_PLAYERS_FOLDER));
  if (auto made = make_players_folder_at(way->parent.get(), folder.filename().string());
      !made && made.error() != std::errc::file_exists)
    return fail(format_text("Не удалось создать папку: {}", {io_error_text(made.error())}));
  return {};
}

// Written without the locale: a Russian desktop's comma would make the same refusal read differently
// from one start to the next.
std::string gib_text(std::uint64_t bytes) {
  char text[32];
  const double gib = static_cast<double>(bytes) / static_cast<double>(1ull << 30);
  const auto written = std::to_chars(text, text + sizeof text, gib, std::chars_format::fixed, 1);
  return std::string(text, written.ptr);
}

}  // namespace

Status validate_client_folder(const platform::Platform& platform, const fs::path& dir,
                              ClientFolderComes comes) {
  if (!dir.is_absolute()) return fail(std::string(NOT_LOCAL));
  if (const auto existing = clientenv::nearest_existing_ancestor(dir);
      existing && platform.is_network_drive(*existing))
    return fail(std::string(NOT_LOCAL));
  if (utf16_length(dir.native()) > LONGEST_PATH) return fail(std::string(TOO_LONG));
  if (inside_game_folder(dir)) return fail(std::string(IN_GAME_FOLDER));
  if (!free_for_client(dir)) return fail(std::string(OCCUPIED));
  const auto ancestor = is_root(dir) ? std::nullopt : clientenv::nearest_existing_ancestor(dir.parent_path());
  if (!ancestor) return fail(std::string(DRIVE_MISSING));
  // Before the write probe, which would leave its trace in another user's folder.
  auto own = comes == ClientFolderComes::made ? clientenv::ensure_players_client_folder_to_make(dir)
                                              : clientenv::ensure_players_client_folder(platform, dir);
  if (!own) return own;
  std::error_code ec;
  if (!can_write_in_folder(platform, *ancestor) ||
      (fs::is_directory(dir, ec) && !can_write_in_folder(platform, dir)))
    return fail(std::string(NOT_WRITABLE));
  return {};
}

bool can_write_in_folder(const platform::Platform& platform, const fs::path& dir) {
  const fs::path probe = dir / (".kavesk-" + std::to_string(platform.current_process_id()));
  std::error_code ec;
  if (!fs::create_directory(probe, ec) || ec) return false;
  fs::remove(probe, ec);
  return true;
}

bool looks_like_client_folder(const fs::path& dir) {
  return clientenv::folder_has_client(dir) || exists_at(dir / "CitizenFX.ini") || exists_at(dir / "data");
}

Status ensure_free_space(const platform::Platform& platform, const fs::path& path, std::uint64_t needed) {
  const auto free = clientenv::free_space(platform, path);
  if (!free || *free >= needed) return {};
  return fail(not_enough_space_text(needed, *free));
}

std::string not_enough_space_text(std::uint64_t needed, std::uint64_t free) {
  return format_text("Недостаточно места: нужно {} ГБ, свободно {} ГБ", {gib_text(needed), gib_text(free)});
}

Result<PickedClientFolder> inspect_picked_client_folder(const platform::Platform& platform,
                                                        const fs::path& picked) {
  const bool is_client_folder = iequals_ascii(picked.filename().string(), CLIENT_FOLDER_NAME) ||
                                clientenv::folder_has_complete_client(picked);
  const fs::path dir = is_client_folder ? picked : picked / CLIENT_FOLDER_NAME;
  // Judged as the set that follows judges it.
  if (auto valid = validate_client_folder(platform, dir, ClientFolderComes::made); !valid)
    return fail(valid.error());
  return PickedClientFolder{
      .dir = dir,
      .existing = clientenv::folder_has_complete_client(dir),
      .free = clientenv::free_space(platform, dir),
  };
}

Status set_client_folder(const platform::Platform& platform, const fs::path& dir) {
  if (auto valid = validate_client_folder(platform, dir, ClientFolderComes::made); !valid) return valid;
  if (clientenv::game_running(platform)) return fail("Закройте игру, чтобы сменить папку");
  if (!clientenv::folder_has_client(dir)) {
    if (auto space = ensure_free_space(platform, dir, NEW_CLIENT_SPACE); !space) return space;
  }
  if (auto made = make_client_folder(dir); !made) return made;
  // Someone else may have taken the name since the validation: whatever stands there now is judged.
  return clientenv::ensure_players_client_folder(platform, dir);
}

}  // namespace kavesk::mpclient
