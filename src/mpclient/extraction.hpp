#pragma once
// Turning a downloaded client package into the staging folder, and proving that what lands there is
// what the signed manifest describes.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "mpclient/manifest.hpp"

namespace kavesk::mpclient {

// Every client package and every complete client folder holds these, '/' between components.
inline constexpr std::array<std::string_view, 6> REQUIRED_CLIENT_FILES = {
    "KAVESK_MP.exe", "components.json", "legitimacy.dll", "sticky.dll", "bin/libcef.dll", "citizen/ui.zip"};

// More entries than this and a package is refused.
inline constexpr std::size_t MAX_PACKAGE_ENTRIES = 4096;

// The SHA-256 of a file as 64 lower-case hexadecimal characters, or the I/O error's text.
Result<std::string> sha256_file(const std::filesystem::path& path);

// Digest texts are equal when they have the same length and differ at most in ASCII letter case.
bool same_digest(std::string_view a, std::string_view b);

// Exactly 64 characters, each 0-9, a-f or A-F.
bool is_sha256_text(std::string_view text);

// An archive entry name as a path that stays inside the folder it is unpacked into: no NUL, no root
// or drive, and no ".." that climbs above the top. '\' separates components as '/' does, as it does
// for the Windows tools that make these archives. None when the name is unsafe.
std::optional<std::filesystem::path> enclosed_entry_path(std::string_view name);

// Unpacks the whole package into the staging folder and checks that the required files came out.
Status extract_client_package(const std::filesystem::path& archive, const std::filesystem::path& staging);

// Writes one indexed file into the staging folder from a file holding only that entry's compressed
// data, and checks its size and digest against the index.
Status extract_verified_zip_entry(const IndexedFile& entry, const std::filesystem::path& raw_data,
                                  const std::filesystem::path& staging);

}  // namespace kavesk::mpclient
