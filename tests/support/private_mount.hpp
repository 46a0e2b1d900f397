#pragma once
// A tmpfs mounted by the test on a folder of its own, seen by this test process only: the process
// moves into a mount namespace of its own first, so nothing leaks to the machine or to other tests.
// Needs root (tests run as root inside `unshare -n`); where the system refuses, the test skips and
// says why.

#include <filesystem>
#include <optional>
#include <string>

namespace kavesk::test {

class PrivateTmpfs {
 public:
  // Creates the folder and mounts a small tmpfs on it (`size` as mount(8) writes it; each file takes
  // a page at least); check unavailable() before use.
  explicit PrivateTmpfs(std::filesystem::path at, std::string size = "16m");
  ~PrivateTmpfs();
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

  // Why the mount could not be made, or nothing when it stands.
  const std::optional<std::string>& unavailable() const { return unavailable_; }
  const std::filesystem::path& path() const { return at_; }

 private:
  std::filesystem::path at_;
  std::optional<std::string> unavailable_;
};

}  // namespace kavesk::test

namespace kavesk::test {

// A drive without Unix modes, as a player plugs one in: an image file made by the test, formatted
// and mounted on the folder through FUSE for the given user (the owner of every file there, masks
// 022), in the test's private mount namespace. exFAT goes through exfat-fuse on a loop device (a
// local block device, as a USB stick), FAT through fusefat on the image itself. Needs root, the
// drivers and their mkfs tools; where any is missing, unavailable() says why.
enum class FatFamily { exfat, fat };

class FuseDrive {
 public:
  // `options` are more FUSE mount options, such as "subtype=NAME".
  FuseDrive(FatFamily kind, std::filesystem::path at, unsigned uid, unsigned gid, std::string options = {});
  ~FuseDrive();
  FuseDrive(const FuseDrive&) = delete;
  FuseDrive& operator=(const FuseDrive&) = delete;

  const std::optional<std::string>& unavailable() const { return unavailable_; }
  const std::filesystem::path& path() const { return at_; }
  // Why a folder renamed on the drive does not keep what it holds (a fault of the driver itself, as
  // fusefat 0.1a has), or none when it does. Nothing that renames a full folder can work there.
  const std::optional<std::string>& loses_renamed_folders() const { return loses_renamed_folders_; }

 private:
  std::filesystem::path at_;
  std::optional<std::string> loses_renamed_folders_;
  std::string loop_device_;
  bool mounted_ = false;
  std::optional<std::string> unavailable_;
};

}  // namespace kavesk::test
