#pragma once
// Whole-file reads and replacements for the client's settings files. A replacement is written to a
// temporary sibling and renamed over the file, so a failure at any point leaves the old file whole.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.hpp"

namespace kavesk::clientenv {

// The file's bytes, or the system's error (callers tell a missing file from other failures).
std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path);

// Writes the bytes in place of the file (created when missing), keeping the old file's permissions.
// The failure text is the system's (io_error_text).
Status replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kavesk::clientenv
