/*
 * Holds files and folders by setting the Linux immutable inode flag through ioctl. A HeldFile sets
 * the flag when made, throwing if it cannot, and clears it on release() or destruction;
 * ReadOnlyFolder uses a HeldFile when running as root and owner permissions otherwise.
 */
#include "support/held_file.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <stdexcept>

namespace kavesk::mpclient::test {
namespace {

bool set_immutable(const std::filesystem::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // Only the immutable bit changes; the other inode flags read back are kept.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

}  // namespace

HeldFile::HeldFile(std::filesystem::path path) : path_(std::move(path)) {
  if (!set_immutable(path_, true)) throw std::runtime_error("cannot hold " + path_.string());
  held_ = true;
}

HeldFile::~HeldFile() {
  release();
}

void HeldFile::release() {
  // held_ stays true when clearing fails, so the destructor's release() tries again.
  if (held_) held_ = !set_immutable(path_, false);
}

ReadOnlyFolder::ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
  if (::geteuid() == 0) {
    held_ = std::make_unique<HeldFile>(folder_);
  } else {
    // The mode becomes exactly 0500: the owner can list and enter the folder but not create,
    // rename or remove anything in it.
    std::filesystem::permissions(folder_,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
}

ReadOnlyFolder::~ReadOnlyFolder() {
  if (held_) return;  // the held file gives the folder back itself
  std::error_code ignored;
  std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, ignored);
}

}  // namespace kavesk::mpclient::test
