#pragma once
// A file or folder the system refuses to rename or change, even for root: the immutable attribute.
// It stands for a client file that an antivirus or a running game keeps hold of.

#include <filesystem>
#include <memory>

namespace kavesk::mpclient::test {

class HeldFile {
 public:
  explicit HeldFile(std::filesystem::path path);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  void release();

 private:
  std::filesystem::path path_;
  bool held_ = false;
};

// A folder in which nothing can be created, renamed or removed for as long as the object lives: held
// for root, whom permissions do not bind, and write-protected for anybody else.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path folder);
  ~ReadOnlyFolder();
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

 private:
  std::filesystem::path folder_;
  std::unique_ptr<HeldFile> held_;
};

}  // namespace kavesk::mpclient::test
