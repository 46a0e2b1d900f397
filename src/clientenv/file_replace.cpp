#include "clientenv/file_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/files.hpp"
#include "core/io_error.hpp"
#include "core/unique_fd.hpp"

namespace kavesk::clientenv {
namespace fs = std::filesystem;
namespace {

// Closes the descriptor and removes the temporary file unless the rename has taken it over.
class TempFile {
 public:
  explicit TempFile(const fs::path& target) : path_(target.string() + ".kavesk-XXXXXX") {
    fd_.reset(::mkostemp(path_.data(), O_CLOEXEC));
    created_ = fd_.valid();
  }
  ~TempFile() {
    fd_.reset();
    if (created_ && !committed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool opened() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  std::error_code close() { return fd_.close(); }
  void commit() { committed_ = true; }

 private:
  std::string path_;
  UniqueFd fd_;
  bool created_ = false;
  bool committed_ = false;
};

// A settings file reached through a link is changed where it really lives; renaming over the link
// would replace the link with a plain file.
fs::path real_target(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  fs::path target = fs::weakly_canonical(path, ec);
  return ec ? path : target;
}

}  // namespace

std::expected<std::string, std::error_code> read_file_bytes(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_os_error());
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

Status replace_file(const fs::path& path, std::string_view bytes) {
  const fs::path target = real_target(path);
  TempFile temp(target);
  if (!temp.opened()) return fail(io_error_text(last_os_error()));
  struct stat old {};
  const mode_t mode = ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
  if (::fchmod(temp.fd(), mode) != 0) return fail(io_error_text(last_os_error()));
  if (auto error = write_all(temp.fd(), bytes)) return fail(io_error_text(error));
  if (::fsync(temp.fd()) != 0) return fail(io_error_text(last_os_error()));
  if (auto error = temp.close()) return fail(io_error_text(error));
  if (::rename(temp.path().c_str(), target.c_str()) != 0) return fail(io_error_text(last_os_error()));
  temp.commit();
  return {};
}

}  // namespace kavesk::clientenv
