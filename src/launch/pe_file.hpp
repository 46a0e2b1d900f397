#pragma once
// What the launcher reads from Windows program files itself: the linker version in the headers and
// the file version in the version resource (VS_FIXEDFILEINFO).

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kavesk::launch {

struct LinkerVersion {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
};

// The optional header's linker version, from the first 1024 bytes; none when they are no PE headers.
std::optional<LinkerVersion> pe_header_linker_version(const std::filesystem::path& file);

// dwFileVersionMS and dwFileVersionLS of the file's version resource; none when the file has no
// readable one.
struct FileVersion {
  std::uint32_t ms = 0;
  std::uint32_t ls = 0;
};
std::optional<FileVersion> pe_file_version(const std::filesystem::path& file);

}  // namespace kavesk::launch
