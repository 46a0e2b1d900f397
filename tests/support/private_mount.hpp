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
  // Creates the folder and mounts a small tmpfs on it; check unavailable() before use.
  explicit PrivateTmpfs(std::filesystem::path at);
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
