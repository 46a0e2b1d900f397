/*
 * Gives each test a fresh folder under the system temp folder and removes it, with everything in
 * it, on destruction. It also holds whole-file read and write helpers, and contents_of, which
 * reads a tree into a sorted map of names to bytes so that a test can compare a whole folder in
 * one assertion. The destructor throws nothing: each step writes to the same error_code and the
 * next step runs anyway.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kavesk::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kavesk-test-XXXXXX").string();
  // mkdtemp replaces the six X's in the string with a unique suffix and creates the folder; on
  // failure it throws, so no TempDir exists without its folder.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; give write access back before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // nofollow changes a link itself rather than its target, which may lie outside the folder.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow,
                                 ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ec);
  // Runs even if an earlier permission step failed; whatever it cannot remove stays behind without
  // an error.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // Missing parent folders are made first, so a test can write a deep path in one call.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::map<std::string, std::string> contents_of(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  // symlink_status, so that a dangling link at the path still counts as something there.
  if (!fs::exists(fs::symlink_status(folder))) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).string();
    // A link is checked first, so it is shown by its target and not followed; anything that is
    // neither a link nor a regular file, folders included, maps to "/".
    if (entry.is_symlink())
      out[name] = "-> " + fs::read_symlink(entry.path()).string();
    else
      out[name] = entry.is_regular_file() ? read_file(entry.path()) : "/";
  }
  return out;
}

}  // namespace kavesk::test
