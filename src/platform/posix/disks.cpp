#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <array>

#include "platform/posix/posix_platform.hpp"

namespace kavesk::platform {

std::optional<std::uint64_t> PosixPlatform::free_space(const fs::path& path) const {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

bool PosixPlatform::is_network_drive(const fs::path& path) const {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) return false;
  // NFS, SMB/CIFS, SMB2, Coda, AFS, NCP, and FUSE (sshfs and friends mount through it).
  constexpr std::array<unsigned long, 8> network_types{
      0x6969UL, 0x517BUL, 0xFF534D42UL, 0xFE534D42UL, 0x73757245UL, 0x5346414FUL, 0x564CUL, 0x65735546UL};
  const auto type = static_cast<unsigned long>(info.f_type);
  for (auto t : network_types) {
    if (t == type) return true;
  }
  return false;
}

}  // namespace kavesk::platform
