/*
 * Builds ZIP packages for the client tests and the file index that describes them, and provides
 * the folders and background processes those tests run against. write_zip stores items with
 * libzip, using each item's compression method and, if set, its Unix mode. index_of then walks the
 * local headers of the written bytes in the same item order to find each entry's data offset,
 * compressed size and method, and pairs them with the SHA-256 of the item's content from
 * sha256_text. OtherUserProcess runs a shell script through setpriv as the second test user, and
 * its destructor kills and reaps it.
 */
#include "package_fixture.hpp"

#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/files.hpp"
#include "mpclient/extraction.hpp"
#include "support/other_user.hpp"

namespace kavesk::mpclient::test {

// Each content is the name plus 300 'z' bytes, so a deflated entry comes out much smaller than a
// stored one.
std::vector<ZipItem> required_items(ZipMethod method) {
  std::vector<ZipItem> items;
  for (const auto name : REQUIRED_CLIENT_FILES) {
    items.push_back(
        {std::string(name), "content of " + std::string(name) + std::string(300, 'z'), method, {}});
  }
  return items;
}

void write_zip(const std::filesystem::path& path, const std::vector<ZipItem>& items) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& item : items) {
    // The buffer is not freed by libzip (freep 0) and is read only at zip_close, so `items` must
    // stay alive until then.
    zip_source_t* source = zip_source_buffer(archive, item.content.data(), item.content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, item.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(archive));
    // The two methods a package may use by name; any other by its number (12 is bzip2).
    const zip_int32_t method = item.method == ZipMethod::stored     ? ZIP_CM_STORE
                               : item.method == ZipMethod::deflated ? ZIP_CM_DEFLATE
                                                                    : static_cast<zip_int32_t>(item.method);
    if (zip_set_file_compression(archive, index, method, 0) != 0)
      throw std::runtime_error(std::string("zip_set_file_compression: ") + zip_strerror(archive));
    if (item.unix_mode)
      zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, *item.unix_mode << 16);
  }
  if (zip_close(archive) != 0) throw std::runtime_error(std::string("zip_close: ") + zip_strerror(archive));
}

namespace {
// Reads `width` bytes little-endian: 50 4b 03 04 gives 0x04034b50, the local header signature.
std::uint32_t le(const std::string& bytes, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}
}  // namespace

FileIndex index_of(const std::string& bytes, const std::vector<ZipItem>& items) {
  FileIndex index;
  index.packageSize = bytes.size();
  std::size_t at = 0;
  for (const auto& item : items) {
    if (le(bytes, at, 4) != 0x04034b50) throw std::runtime_error("not a local header");
    const std::uint32_t method = le(bytes, at + 8, 2);
    const std::uint32_t compressed = le(bytes, at + 18, 4);
    const std::uint32_t name_length = le(bytes, at + 26, 2);
    const std::uint32_t extra_length = le(bytes, at + 28, 2);
    // The data follows the 30-byte fixed header, the name and the extra field.
    const std::size_t data = at + 30 + name_length + extra_length;
    index.files.push_back({item.name, item.content.size(), sha256_text(item.content), data, compressed,
                           static_cast<ZipMethod>(method)});
    // The next local header is taken to start right after this entry's compressed data, so the
    // walk needs entries in archive order.
    at = data + compressed;
  }
  return index;
}

std::string sha256_text(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  // For SHA-256 `length` becomes 32, giving 64 lowercase hex characters.
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += HEX[digest[i] >> 4];
    text += HEX[digest[i] & 0x0F];
  }
  return text;
}

OwnFolder own_folder_in(const std::filesystem::path& parent, std::string_view prefix) {
  auto dir = open_folder(parent);
  if (!dir) throw std::runtime_error("cannot open " + parent.string());
  auto own = make_own_folder_at(dir->get(), prefix);
  if (!own) throw std::runtime_error("cannot make a folder in " + parent.string());
  return std::move(*own);
}

HeldFolder::HeldFolder(const std::filesystem::path& path) {
  // Existing folders are accepted, so the path may already be there.
  std::filesystem::create_directories(path);
  auto folder = open_folder(path);
  if (!folder) throw std::runtime_error("cannot open " + path.string());
  fd_ = std::move(*folder);
}

namespace {

constexpr const char* SETPRIV = "/usr/bin/setpriv";

pid_t spawn_as_other_user(const std::string& script) {
  const std::string uid = "--reuid=" + std::to_string(kavesk::test::OTHER_UID);
  const std::string gid = "--regid=" + std::to_string(kavesk::test::OTHER_UID);
  const char* argv[] = {SETPRIV, uid.c_str(), gid.c_str(),    "--clear-groups",
                        "sh",    "-c",        script.c_str(), nullptr};
  pid_t pid = -1;
  // On failure pid_ stays -1, and the destructor then skips the kill.
  if (::posix_spawn(&pid, SETPRIV, nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
  return pid;
}

}  // namespace

OtherUserProcess::OtherUserProcess(const std::string& script) : pid_(spawn_as_other_user(script)) {}

OtherUserProcess::~OtherUserProcess() {
  // The guard keeps kill(-1) from signalling every process the test may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace kavesk::mpclient::test
