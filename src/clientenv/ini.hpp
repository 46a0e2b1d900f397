#pragma once
// Single values of section "Game" of the client's CitizenFX.ini, read and written the way the
// Windows profile functions do on the same file: a file that starts with a UTF-16 byte-order mark
// is UTF-16 in that byte order (little- or big-endian), any other is 8-bit text; section and key
// names match without regard to ASCII case; a change touches only the one line it concerns.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kavesk::clientenv {

// The first 18 bytes of a file the launcher creates: the byte-order mark and "[Game]\r\n" in UTF-16LE.
inline constexpr std::string_view NEW_INI_HEAD{"\xFF\xFE[\0G\0a\0m\0e\0]\0\r\0\n\0", 18};

// The value of `key` in section Game; none when the file, the section or the key is missing, or the
// value is empty. Values longer than 32767 UTF-16 units arrive cut to that length.
std::optional<std::string> read_ini_value(const std::filesystem::path& file, std::string_view key);
// The same of the file of that name in an open folder, as file_replace.hpp reads it.
std::optional<std::string> read_ini_value_at(int dir, const std::string& name, std::string_view key);

// Sets `key` in section Game (adding the section or the key when missing), or removes the key when
// there is no value. A missing file is first created with NEW_INI_HEAD. The failure text is the
// system's.
Status write_ini_value(const std::filesystem::path& file, std::string_view key,
                       std::optional<std::string_view> value);
// The same of the file of that name in an open folder, replaced there as file_replace.hpp replaces it.
Status write_ini_value_at(int dir, const std::string& name, std::string_view key,
                          std::optional<std::string_view> value);

}  // namespace kavesk::clientenv
