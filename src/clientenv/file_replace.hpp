#pragma once
// Whole-file reads and replacements for the client's settings files, each one name in an open folder.
// A replacement is written to a new file beside the old one, in the same folder, and renamed over it,
// so a failure at any point leaves the old file whole. A link at the name counts only by the one link
// rule (platform::link_counts) and is then read and replaced where it leads; anything that is not a
// regular file is refused at once, never opened to wait on (a pipe).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.hpp"

namespace kavesk::clientenv {

// What the player is told of a settings file that is no regular file (a pipe, a device, a folder) or
// a link someone else left at its name.
inline constexpr std::string_view SETTINGS_FILE_REFUSED =
    "Файл настроек клиента подменён: это не обычный файл. Удалите его";

// The failure's text: SETTINGS_FILE_REFUSED for a name that holds no regular file or a link that does
// not count, else the system's (io_error_text).
std::string settings_failure_text(const std::error_code& error);

// The file's bytes, or the system's error (callers tell a missing file from other failures).
std::expected<std::string, std::error_code> read_file_bytes_at(int dir, const std::string& name);
std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path);

// Writes the bytes in place of the file by the one whole-file save (core/files.hpp), keeping the old
// file's mode exactly; a new file gets 0644 under the umask. What earlier replacements of that file cut
// short by a kill left beside it goes first.
std::error_code replace_file_at(int dir, const std::string& name, std::string_view bytes);
// The same for the path, in its folder opened by the path. The failure text is the system's
// (io_error_text).
Status replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kavesk::clientenv
