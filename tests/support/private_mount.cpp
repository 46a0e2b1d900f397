#include "support/private_mount.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace kavesk::test {
namespace {

// Once per process: a mount namespace of its own whose mounts do not propagate back.
std::optional<std::string> private_namespace() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (::unshare(CLONE_NEWNS) != 0)
      return std::string("cannot enter a private mount namespace: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("cannot make the mounts private: ") + std::strerror(errno);
    return std::nullopt;
  }();
  return reason;
}

}  // namespace

PrivateTmpfs::PrivateTmpfs(std::filesystem::path at) : at_(std::move(at)) {
  if ((unavailable_ = private_namespace())) return;
  std::error_code ec;
  std::filesystem::create_directories(at_, ec);
  if (ec) {
    unavailable_ = "cannot create the mount folder: " + ec.message();
  } else if (::mount("kavesk-test", at_.c_str(), "tmpfs", 0, "size=16m") != 0) {
    unavailable_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
  }
}

PrivateTmpfs::~PrivateTmpfs() {
  if (!unavailable_) ::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace kavesk::test
