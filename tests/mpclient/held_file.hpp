#pragma once
// A file or folder the system refuses to rename or change, even for root: the immutable attribute.
// It stands for a client file that an antivirus or a running game keeps hold of.

#include <filesystem>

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

}  // namespace kavesk::mpclient::test
