#pragma once
// Client packages made by the test: ZIP archives written with libzip, and the file index the
// maker's side would publish for them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mpclient/manifest.hpp"

namespace kavesk::mpclient::test {

struct ZipItem {
  std::string name;
  std::string content;
  ZipMethod method = ZipMethod::deflated;
  std::optional<std::uint32_t> unix_mode;  // e.g. 0120777 for a symbolic link
};

// The required client files with small contents, as a package must hold them.
std::vector<ZipItem> required_items(ZipMethod method = ZipMethod::deflated);

// Writes the items, in order, into a new archive.
void write_zip(const std::filesystem::path& path, const std::vector<ZipItem>& items);

// The file index of an archive written by write_zip: each entry's data range, method and the SHA-256
// of its content, found by walking the local headers.
FileIndex index_of(const std::string& archive_bytes, const std::vector<ZipItem>& items);

std::string sha256_text(std::string_view bytes);

}  // namespace kavesk::mpclient::test
