#pragma once
// A folder of the test's own, removed with everything in it when the test ends.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace kavesk::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Small file helpers: whole-file bytes in and out.
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);
// The names in a folder and below it, each with its file's bytes ("/" for a folder), links shown as
// where they lead; empty when nothing is at the path.
std::map<std::string, std::string> contents_of(const std::filesystem::path& folder);

}  // namespace kavesk::test
