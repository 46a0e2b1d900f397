#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/posix/posix_platform.hpp"

namespace kavesk::platform {
namespace {

// mountinfo writes space, tab, newline and backslash in a mount point as three octal digits.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        field.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos) {
      out +=
          static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

bool is_mount_point(const fs::path& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // "id parent major:minor root mount-point options ..."
    std::istringstream fields(line);
    std::string skip, mount_point;
    if (!(fields >> skip >> skip >> skip >> skip >> mount_point)) continue;
    if (fs::path(unescape_mount_field(mount_point)) == path) return true;
  }
  return false;
}

}  // namespace

bool is_volume_root(const fs::path& path) {
  if (!path.has_relative_path()) return true;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) resolved = path.lexically_normal();
  if (!resolved.has_relative_path()) return true;
  // weakly_canonical keeps a trailing separator of the input; mount points have none.
  if (!resolved.has_filename()) resolved = resolved.parent_path();
  return is_mount_point(resolved);
}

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
