/*
 * Decides where a game download may go and checks what already stands there.
 * inspect_download_folder normalises the picked folder and steps up out of an installed game
 * folder. It then runs derive_game_install_folder, which checks the name, parent, nesting and path
 * length and builds the work folder path from the token, and check_download_folder_free, which
 * accepts only an absent target or a marked folder whose token and file sizes all match. List
 * paths become disk paths only through list_path_parts.
 */
#include "game/download_target.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>

#include "clientenv/folders.hpp"
#include "core/files.hpp"
#include "core/io_error.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"

namespace kavesk::game {
namespace {

// The last part of the target must match one of these exactly, byte for byte on the native path,
// so case and spacing count.
constexpr std::array<std::string_view, 4> ACCEPTED_GAME_FOLDER_NAMES = {
    "RedDeadRedemption2", "Red Dead Redemption 2", "Red Dead Redemption 2 (S3)",
    "Red Dead Redemption 2 (KAVESK)"};

constexpr std::string_view UNAVAILABLE_FOLDER_TEXT = "Выберите доступную папку для установки игры";
constexpr std::string_view OCCUPIED_TEXT =
    "В этом месте уже есть папка игры. Выберите другую папку для загрузки";

// A directory that is itself no link.
bool real_folder_at(const fs::path& path) {
  // ec is not examined: on failure the returned status is no directory, so a path that cannot be
  // read counts as no folder.
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

bool accepted_game_folder_name(const fs::path& name) {
  return std::ranges::find(ACCEPTED_GAME_FOLDER_NAMES, name.native()) != ACCEPTED_GAME_FOLDER_NAMES.end();
}

// A new copy must never land inside an installed game's folder tree.
// The walk ends at the root of the volume that holds the folder: a game installed on the volume a
// folder is mounted under does not own what is on the mounted one.
bool inside_installed_game(const fs::path& parent) {
  // The walk starts at the parent itself and checks each level, the volume root included, before
  // it stops. For /a/b the checks go /a/b, then /a, then /.
  for (fs::path folder = parent;; folder = folder.parent_path()) {
    if (regular_file_at(folder / "RDR2.exe")) return true;
    if (platform::is_volume_root(folder)) return false;
  }
}

bool usable_name_char(char32_t c) {
  // Refuses C0 and C1 control characters; the string below holds the separators and wildcards a
  // file name cannot carry.
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  return std::u32string_view(U"<>:\"\\|?*").find(c) == std::u32string_view::npos;
}

bool usable_file_name(std::string_view part) {
  // An empty part rules out leading, trailing and doubled slashes. A trailing dot rules out "."
  // and "..", so no part can climb out of the folder.
  if (part.empty() || part.back() == '.' || part.back() == ' ') return false;
  if (!is_valid_utf8(part)) return false;
  // Each UTF-16 unit is checked alone, so both units of a surrogate pair lie above 0x9f and pass.
  for (const char16_t unit : utf8_to_utf16(part)) {
    if (!usable_name_char(unit)) return false;
  }
  return true;
}

bool all_files_present(const fs::path& folder, const std::vector<Object>& list) {
  for (const auto& entry : list) {
    const auto parts = list_path_parts(entry.path);
    if (!parts) return false;
    fs::path file = folder;
    for (const auto& part : *parts) file /= part;
    const auto length = existing_file_len(file);
    // An error, a missing file or a length other than the listed size fails. A zero-length file
    // passes when its entry's size is zero.
    if (!length || !*length || **length != entry.size) return false;
  }
  return true;
}

}  // namespace

std::string path_text(const fs::path& path) {
  const std::string& bytes = path.native();
  // Valid UTF-8 comes back unchanged; anything else is rebuilt through UTF-16.
  if (is_valid_utf8(bytes)) return bytes;
  return utf16_to_utf8(utf8_to_utf16(bytes));
}

std::string save_error_text(const fs::path& path, std::string_view error) {
  return format_text("Не удалось сохранить {}: {}", {path_text(path.filename()), error});
}

std::optional<std::vector<std::string>> list_path_parts(std::string_view path) {
  std::vector<std::string> parts;
  // "a/b/c" yields a, b, c; "a/" ends in an empty part and yields none.
  for (std::size_t start = 0;;) {
    const auto slash = path.find('/', start);
    const auto part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!usable_file_name(part)) return std::nullopt;
    parts.emplace_back(part);
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

Result<std::optional<std::uint64_t>> existing_file_len(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  // not_found is tested before ec, so a missing path means no file rather than an error.
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (ec) return fail(io_error_text(ec));
  // The status is the link's own, so even a link to a regular file is refused.
  if (fs::is_directory(status) || fs::is_symlink(status)) return fail("путь занят другим объектом");
  const auto size = fs::file_size(path, ec);
  if (ec) return fail(io_error_text(ec));
  return size;
}

Result<std::optional<std::uint64_t>> saved_file_len(const fs::path& path, const Object& entry) {
  auto length = existing_file_len(path);
  if (!length) return fail(save_error_text(path, length.error()));
  // A shorter file is a prefix to resume from. For a 100-byte entry, a 60-byte file gives 60,
  // while a 120-byte file fails.
  if (*length && **length > entry.size) {
    return fail(format_text("Размер сохранённого файла {} изменился. Выберите другую папку", {entry.path}));
  }
  return length;
}

Result<bool> ensure_dir(const fs::path& path) {
  std::error_code ec;
  // Accepts a real folder whether creation reports no error or file_exists. Any other object in
  // its place becomes a file_exists failure.
  if (fs::create_directory(path, ec)) return true;
  if (!ec) {
    // Nothing was created because something is there already.
    if (real_folder_at(path)) return false;
    ec = std::make_error_code(std::errc::file_exists);
  } else if (ec == std::errc::file_exists && real_folder_at(path)) {
    return false;
  }
  return fail(io_error_text(ec));
}

std::optional<std::string> read_download_marker(const fs::path& folder) {
  const fs::path marker = folder / DOWNLOAD_MARKER_NAME;
  const auto length = existing_file_len(marker);
  // The marker must be exactly 64 bytes, so one with a trailing line end is ignored.
  if (!length || !*length || **length != 64) return std::nullopt;
  std::ifstream in(marker, std::ios::binary);
  std::string token(64, '\0');
  if (!in.read(token.data(), 64)) return std::nullopt;
  // isxdigit also accepts upper case, but such a token never equals the lower-case list token
  // compared with it.
  const bool hex = std::ranges::all_of(token, [](unsigned char c) { return std::isxdigit(c) != 0; });
  if (!hex) return std::nullopt;
  return token;
}

Result<DownloadPlan> derive_game_install_folder(const fs::path& target, std::string_view token) {
  const fs::path parent = target.parent_path();
  // A path ending in a separator has no filename. The parent must already exist as an absolute
  // folder.
  if (!target.has_filename() || parent.empty() || !parent.is_absolute() || !folder_at(parent) ||
      !accepted_game_folder_name(target.filename())) {
    return fail(std::string(UNAVAILABLE_FOLDER_TEXT));
  }
  if (inside_installed_game(parent)) return fail("Выберите место вне папки установленной игры");
  if (!clientenv::is_short_absolute_path(target)) {
    return fail("Путь к игре слишком длинный. Выберите папку ближе к корню диска");
  }
  // The work folder shares the target's parent, so moving it into place is one rename within one
  // folder.
  return DownloadPlan{target, parent / ("KAVESK загрузка игры " + std::string(token.substr(0, 12))),
                      std::string(token)};
}

Result<TargetState> check_download_folder_free(const DownloadPlan& plan, const std::vector<Object>& list) {
  std::error_code ec;
  const auto status = fs::symlink_status(plan.target, ec);
  // An absent target is free. An existing one is accepted only when complete; a file, a link or a
  // partial folder is occupied.
  if (status.type() == fs::file_type::not_found) return TargetState::free;
  if (ec) return fail(save_error_text(plan.target, io_error_text(ec)));
  if (fs::is_directory(status) && read_download_marker(plan.target) == plan.token &&
      all_files_present(plan.target, list)) {
    return TargetState::complete;
  }
  return fail(std::string(OCCUPIED_TEXT));
}

Result<fs::path> inspect_download_folder(const fs::path& chosen, const std::vector<Object>& list,
                                         std::string_view token) {
  fs::path place(normalize_path(chosen));
  // A picked game folder is replaced by its parent, so the new folder goes beside it. A root keeps
  // itself, and the nesting check then refuses it.
  if (regular_file_at(place / "RDR2.exe") && place.has_relative_path()) place = place.parent_path();
  const fs::path requested = place / PROPOSED_GAME_FOLDER_NAME;
  auto plan = derive_game_install_folder(requested, token);
  if (!plan) return fail(plan.error());
  if (auto state = check_download_folder_free(*plan, list); !state) return fail(state.error());
  // A complete folder also passes, so a finished download can be picked again.
  return requested;
}

}  // namespace kavesk::game
