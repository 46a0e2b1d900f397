#pragma once
// Small file-system checks and a complete write, shared by every subsystem that touches files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kavesk {

// Whether a regular file, or a folder, is at the path (links followed). A path whose metadata cannot
// be read is neither.
bool regular_file_at(const std::filesystem::path& path);
bool folder_at(const std::filesystem::path& path);

// The whole file's bytes; none when it cannot be opened or read to its end.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Writes every byte to the descriptor, going on after short or interrupted writes. Gives the
// system's error of the write that failed.
std::error_code write_all(int fd, std::string_view bytes);

}  // namespace kavesk
