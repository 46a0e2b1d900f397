/*
 * Gives a test a mount of its own, either a tmpfs or a FAT or exFAT image mounted through FUSE,
 * inside a private mount namespace. Both constructors first call private_namespace, which unshares
 * once for the whole process and keeps the reason it failed. Each constructor stores in
 * unavailable_ the first step that failed and returns at once. The destructors undo only what was
 * finished: FuseDrive unmounts only when mounted_ is set, and detaches the loop device only when
 * one was taken. The tools (mkfs, losetup, the driver) run through the shell.
 */
#include "support/private_mount.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kavesk::test {
namespace {

// Once per process: a mount namespace of its own whose mounts do not propagate back.
std::optional<std::string> private_namespace() {
  // Built on the first call only, so every later PrivateTmpfs or FuseDrive gets the same answer; a
  // refused unshare is reported again each time, never retried.
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (::unshare(CLONE_NEWNS) != 0)
      return std::string("cannot enter a private mount namespace: ") + std::strerror(errno);
    // Without making every mount private, recursively, mounts made here could still propagate back
    // to the namespace the process came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("cannot make the mounts private: ") + std::strerror(errno);
    return std::nullopt;
  }();
  return reason;
}

}  // namespace

PrivateTmpfs::PrivateTmpfs(std::filesystem::path at, std::string size) : at_(std::move(at)) {
  // Assigns and tests in one step: a reason from the namespace ends the constructor before any
  // folder is made.
  if ((unavailable_ = private_namespace())) return;
  std::error_code ec;
  std::filesystem::create_directories(at_, ec);
  if (ec) {
    unavailable_ = "cannot create the mount folder: " + ec.message();
  } else if (::mount("kavesk-test", at_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
    unavailable_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
  }
}

PrivateTmpfs::~PrivateTmpfs() {
  // Only a mount that was made is detached; MNT_DETACH lets the call succeed even while files
  // under it are still open.
  if (!unavailable_) ::umount2(at_.c_str(), MNT_DETACH);
}

namespace {

bool runs(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The first line the command prints, or none when it fails.
std::optional<std::string> output_of(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  // A nonzero exit status counts as failure even when a line was read; a line longer than the
  // buffer is cut at 255 characters.
  if (::pclose(pipe) != 0 || !read) return std::nullopt;
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

FuseDrive::FuseDrive(FatFamily kind, std::filesystem::path at, unsigned uid, unsigned gid,
                     std::string options)
    : at_(std::move(at)) {
  if ((unavailable_ = private_namespace())) return;
  const bool exfat = kind == FatFamily::exfat;
  const char* mkfs = exfat ? "mkfs.exfat" : "mkfs.fat";
  const char* driver = exfat ? "mount.exfat-fuse" : "fusefat";
  // `command -v` succeeds only when the shell finds the tool, so a missing tool is reported before
  // any image is made.
  if (!runs(std::string("command -v ") + mkfs) || !runs(std::string("command -v ") + driver)) {
    unavailable_ = std::string(driver) + " or " + mkfs + " is not installed (scripts/setup installs them)";
    return;
  }
  if (!std::filesystem::exists("/dev/fuse")) {
    unavailable_ = "no /dev/fuse on this machine";
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(at_, ec);
  const std::string image = at_.string() + ".img";
  // The image lies beside the mount folder, with .img appended to its name; both paths are quoted
  // with single quotes for the shell.
  if (ec || !runs("truncate -s 64M '" + image + "' && " + mkfs + " '" + image + "'")) {
    unavailable_ = std::string("cannot make the image with ") + mkfs;
    return;
  }
  std::string mount_options = "uid=" + std::to_string(uid) + ",gid=" + std::to_string(gid) + ",umask=022";
  if (!options.empty()) mount_options += "," + options;
  std::string source = image;
  if (exfat) {
    // losetup --show prints the path of the device it bound to the image; the destructor needs
    // that path to detach it.
    const auto device = output_of("losetup --find --show '" + image + "'");
    if (!device) {
      unavailable_ = "no loop device could be had for the exFAT image";
      return;
    }
    loop_device_ = *device;
    source = loop_device_;
  } else {
    // As root, exfat-fuse lets every user in by itself; fusefat is told to.
    mount_options = "rw+,allow_other," + mount_options;
  }
  if (!runs(std::string(driver) + " -o " + mount_options + " '" + source + "' '" + at_.string() + "'")) {
    unavailable_ = std::string(driver) + " could not mount the image";
    return;
  }
  // Set before the probe, so the destructor unmounts whatever the probe finds.
  mounted_ = true;
  const auto probe = at_ / ".kavesk-rename-probe";
  std::filesystem::create_directories(probe / "before", ec);
  if (std::FILE* file = std::fopen((probe / "before" / "held").c_str(), "w")) std::fclose(file);
  // The probe creates before/held, renames before to after, and then checks that after still lists
  // a file; a failed rename counts as a loss too.
  std::filesystem::rename(probe / "before", probe / "after", ec);
  // Listed, not looked up: the system's cache of names would find the file where it was moved.
  if (ec || std::filesystem::is_empty(probe / "after", ec))
    loses_renamed_folders_ = std::string(driver) + " loses what a folder holds when the folder is renamed";
  std::filesystem::remove_all(probe, ec);
}

FuseDrive::~FuseDrive() {
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  // The driver may still hold the device as it ends: the system lets it go once it is closed.
  if (!loop_device_.empty()) (void)runs("losetup --detach '" + loop_device_ + "'");
}

}  // namespace kavesk::test
