#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <string>

#include "core/files.hpp"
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
  std::istringstream in(read_whole_file("/proc/self/mountinfo").value_or(""));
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

// The type mountinfo gives the file system that holds the path ("fuseblk", "fuse.sshfs"): that of
// the mount of the path's device mounted last (a bind mount shows the same one).
std::string mounted_type_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  const std::string device = std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev));
  std::istringstream in(read_whole_file("/proc/self/mountinfo").value_or(""));
  std::string line;
  std::string type;
  while (std::getline(in, line)) {
    // "id parent major:minor root mount-point options [optional fields] - type source super-options"
    std::istringstream fields(line);
    std::string skip, at;
    if (!(fields >> skip >> skip >> at) || at != device) continue;
    const auto separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream rest(line.substr(separator + 3));
    rest >> type;
  }
  return type;
}

// FUSE drivers that reach their files over the network. Any other FUSE file system (one on a local
// block device as exFAT or NTFS, a disk image, an unknown driver) is a local disk, as Windows counts a
// drive it cannot place.
constexpr std::array<std::string_view, 16> NETWORK_FUSE_DRIVERS{
    "sshfs", "curlftpfs", "s3fs",      "rclone", "gcsfuse", "goofys",   "smbnetfs",  "davfs",
    "ceph",  "ceph-fuse", "glusterfs", "mfs",    "juicefs", "blobfuse", "blobfuse2", "httpfs2"};

bool is_network_fuse(const fs::path& path) {
  const std::string type = mounted_type_of(path);
  constexpr std::string_view FUSE_PREFIX = "fuse.";
  if (!type.starts_with(FUSE_PREFIX)) return false;
  const std::string_view driver = std::string_view(type).substr(FUSE_PREFIX.size());
  return std::find(NETWORK_FUSE_DRIVERS.begin(), NETWORK_FUSE_DRIVERS.end(), driver) !=
         NETWORK_FUSE_DRIVERS.end();
}

constexpr unsigned long FUSE_MAGIC = 0x65735546UL;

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
  const auto type = static_cast<unsigned long>(info.f_type);
  if (type == FUSE_MAGIC) return is_network_fuse(path);
  // NFS, SMB/CIFS, SMB2, Coda, AFS, NCP.
  constexpr std::array<unsigned long, 7> network_types{0x6969UL,     0x517BUL,     0xFF534D42UL, 0xFE534D42UL,
                                                       0x73757245UL, 0x5346414FUL, 0x564CUL};
  return std::find(network_types.begin(), network_types.end(), type) != network_types.end();
}

}  // namespace kavesk::platform
