#pragma once
// Client packages made by the test: ZIP archives written with libzip, and the file index the
// maker's side would publish for them.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/unique_fd.hpp"
#include "mpclient/manifest.hpp"
#include "support/other_user.hpp"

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

// A folder the launcher makes beside the client folder for its own use, made in `parent` as the
// update makes its staging and backup folders.
OwnFolder own_folder_in(const std::filesystem::path& parent, std::string_view prefix);

// A folder made at the path (with its parents) and held open, as the update holds its staging folder.
class HeldFolder {
 public:
  explicit HeldFolder(const std::filesystem::path& path);
  int get() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// --- the second local user of support/other_user.hpp, acting while the launcher works

// The script run as the other user in the background; killed, if it still runs, and reaped with the
// object.
class OtherUserProcess {
 public:
  explicit OtherUserProcess(const std::string& script);
  ~OtherUserProcess();
  OtherUserProcess(const OtherUserProcess&) = delete;
  OtherUserProcess& operator=(const OtherUserProcess&) = delete;

 private:
  pid_t pid_ = -1;
};

using kavesk::test::give_to_other_user;

}  // namespace kavesk::mpclient::test
