#include "platform/posix/installer_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.hpp"
#include "core/io_error.hpp"
#include "platform/posix/held_path.hpp"

namespace kavesk::platform {

namespace {

std::string errno_text(int code) {
  return io_error_text(std::error_code(code, std::generic_category()));
}

}  // namespace

DescriptorInstallerFile::DescriptorInstallerFile(fs::path folder, std::string name, bool owns_folder,
                                                 Naming naming, UniqueFd folder_fd, int write_fd)
    : folder_(std::move(folder)),
      name_(std::move(name)),
      owns_folder_(owns_folder),
      naming_(naming),
      folder_fd_(std::move(folder_fd)),
      write_fd_(write_fd) {}

Result<std::unique_ptr<DescriptorInstallerFile>> DescriptorInstallerFile::create(const fs::path& folder,
                                                                                 std::string_view name,
                                                                                 bool owns_folder,
                                                                                 Naming naming) {
  if (!is_single_name(name)) return fail(errno_text(EINVAL));
  // The folder itself must not be a link someone put in its place.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(io_error_text(last_os_error()));
  const std::string file(name);
  const int fd =
      ::openat(dir.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return fail(io_error_text(last_os_error()));
  // The creation mode passed through the umask; the installer must be runnable by its owner only.
  if (::fchmod(fd, 0700) != 0) {
    const auto text = io_error_text(last_os_error());
    ::close(fd);
    std::error_code ignored;
    fs::remove(folder / file, ignored);
    return fail(text);
  }
  return std::unique_ptr<DescriptorInstallerFile>(
      new DescriptorInstallerFile(folder, file, owns_folder, naming, std::move(dir), fd));
}

DescriptorInstallerFile::~DescriptorInstallerFile() {
  if (mapping_ != nullptr) ::munmap(mapping_, size_);
  // A program started from the file keeps it open; on Linux the name can go at once.
  std::error_code ignored;
  if (owns_folder_) {
    fs::remove_all(folder_, ignored);
  } else {
    fs::remove(folder_ / name_, ignored);
  }
}

Status DescriptorInstallerFile::write(std::string_view bytes) {
  if (!write_fd_) return fail(errno_text(EBADF));
  if (const auto error = write_all(write_fd_.get(), bytes)) return fail(io_error_text(error));
  return {};
}

Status DescriptorInstallerFile::truncate() {
  if (!write_fd_) return fail(errno_text(EBADF));
  if (::ftruncate(write_fd_.get(), 0) != 0 || ::lseek(write_fd_.get(), 0, SEEK_SET) < 0)
    return fail(io_error_text(last_os_error()));
  return {};
}

Status DescriptorInstallerFile::finish() {
  if (!write_fd_) return fail(errno_text(EBADF));
  // Reopened through the descriptor, so it is the same file whatever its name points to now. The
  // writing descriptor must be gone before the file can run: Linux refuses to run a file that is
  // open for writing.
  read_fd_.reset(::open(held_path(write_fd_.get()).c_str(), O_RDONLY | O_CLOEXEC));
  if (!read_fd_) return fail(io_error_text(last_os_error()));
  write_fd_.reset();
  struct stat st {};
  if (::fstat(read_fd_.get(), &st) != 0) return fail(io_error_text(last_os_error()));
  size_ = static_cast<std::size_t>(st.st_size);
  if (size_ > 0) {
    void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, read_fd_.get(), 0);
    if (mapped == MAP_FAILED) return fail(io_error_text(last_os_error()));
    mapping_ = mapped;
  }
  return {};
}

Result<std::string_view> DescriptorInstallerFile::contents() const {
  if (!read_fd_) return fail(errno_text(EBADF));
  if (mapping_ == nullptr) return std::string_view();
  return std::string_view(static_cast<const char*>(mapping_), size_);
}

fs::path DescriptorInstallerFile::path() const {
  if (naming_ == Naming::location || !read_fd_) return location();
  return held_path_for_children(read_fd_.get());
}

}  // namespace kavesk::platform
