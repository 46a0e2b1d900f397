#pragma once
// Turning a downloaded client package into the staging folder, and proving that what lands there is
// what the signed manifest describes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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
// The same of an open file, from its first byte whatever the descriptor's position, which it leaves
// as it was.
Result<std::string> sha256_of_file(int fd);

// Digest texts are equal when they have the same length and differ at most in ASCII letter case.
bool same_digest(std::string_view a, std::string_view b);

// Exactly 64 characters, each 0-9, a-f or A-F.
bool is_sha256_text(std::string_view text);

// An archive entry name as a path that stays inside the folder it is unpacked into: no NUL, no root,
// no ':' anywhere (a drive or a stream name), and no ".." that climbs above the top. '\' separates
// components as '/' does, as it does for the Windows tools that make these archives. None when the
// name is unsafe.
std::optional<std::filesystem::path> enclosed_entry_path(std::string_view name);

// The most a package may unpack to when its manifest has no file index to say how much it holds. A
// client is a small fraction of this; an archive made to fill the disk stops here, before writing.
inline constexpr std::uint64_t MAX_UNPACKED_PACKAGE = std::uint64_t{8} << 30;

// The staging folder is given open: everything is made inside it through its descriptor, and no link
// in it is ever followed. The data is given as an open file too and read from its first byte: the file
// that was checked is the file that is read, whatever its name holds by then.

// Asked, before anything is written, whether the volume has room for the bytes a package unpacks to;
// the player's text when it has not.
using RoomCheck = std::function<Status(std::uint64_t needed)>;

// Unpacks the whole package into the staging folder and checks that the required files came out.
// Refused before anything is written: more entries than allowed, entries whose local records overlap,
// a package whose entries state more than `unpacked_limit` bytes in all, and one `room` refuses.
Status extract_client_package(int archive, int staging, std::uint64_t unpacked_limit = MAX_UNPACKED_PACKAGE,
                              const RoomCheck& room = {});

// Writes one indexed file into the staging folder from a file holding only that entry's compressed
// data, and checks its size and digest against the index.
Status extract_verified_zip_entry(const IndexedFile& entry, int raw_data, int staging);

}  // namespace kavesk::mpclient
