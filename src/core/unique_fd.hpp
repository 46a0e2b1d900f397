#pragma once
// UniqueFd: the one owner of a POSIX file descriptor. The descriptor is closed with its owner; a
// caller that must see the close's own failure (a file whose last write is only reported there)
// calls close() and reads its error.

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace kavesk {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Hands the descriptor over; the owner no longer closes it.
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the one held (its failure ignored) and takes `fd` instead.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  // Closes now and gives the system's error of the close; the owner holds nothing afterwards.
  std::error_code close() noexcept {
    const int fd = release();
    if (fd < 0 || ::close(fd) == 0) return {};
    return {errno, std::system_category()};
  }

 private:
  int fd_ = -1;
};

}  // namespace kavesk
