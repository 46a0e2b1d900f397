#pragma once
// The installer file of the Linux backend, shared with the test double (whose installers are real
// files, so a test sees what would run).

#include <memory>

#include "core/unique_fd.hpp"
#include "platform/platform.hpp"

namespace kavesk::platform {

class DescriptorInstallerFile : public InstallerFile {
 public:
  // How path() names the file: through the open descriptor (what the backend hands to tools), or
  // by its place in the folder (what a test double records).
  enum class Naming { descriptor, location };

  // Creates `name` afresh inside `folder` (never an existing file, never through a link), mode 0700.
  // With `owns_folder` the folder goes away with the file.
  static Result<std::unique_ptr<DescriptorInstallerFile>> create(const fs::path& folder,
                                                                 std::string_view name, bool owns_folder,
                                                                 Naming naming);
  ~DescriptorInstallerFile() override;
  DescriptorInstallerFile(const DescriptorInstallerFile&) = delete;
  DescriptorInstallerFile& operator=(const DescriptorInstallerFile&) = delete;

  Status write(std::string_view bytes) override;
  Status truncate() override;
  Status finish() override;
  Result<std::string_view> contents() const override;
  fs::path path() const override;
  const std::string& name() const override { return name_; }

  // The read-only descriptor a finished file is run through; -1 before finish().
  int descriptor() const { return read_fd_.get(); }
  // The folder that holds the file, held open since the file was made in it.
  int folder_descriptor() const { return folder_fd_.get(); }
  fs::path location() const { return folder_ / name_; }

 private:
  DescriptorInstallerFile(fs::path folder, std::string name, bool owns_folder, Naming naming,
                          UniqueFd folder_fd, int write_fd);

  fs::path folder_;
  std::string name_;
  bool owns_folder_;
  Naming naming_;
  UniqueFd folder_fd_;
  UniqueFd write_fd_;
  UniqueFd read_fd_;
  void* mapping_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kavesk::platform
