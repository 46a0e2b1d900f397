#include "app/kept_ends.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <iostream>

#include "core/files.hpp"
#include "core/settings.hpp"
#include "core/unique_fd.hpp"

namespace kavesk {
namespace fs = std::filesystem;

fs::path kept_ends_path(const DataFolders& folders) {
  return app_data_dir(folders) / "unshown-ends.json";
}

void keep_unshown_ends(const DataFolders& folders, const RunningWork& work) {
  const fs::path path = kept_ends_path(folders);
  const nlohmann::json ends = work.ended();
  std::error_code ignored;
  if (ends.empty()) {
    fs::remove(path, ignored);
    return;
  }
  // Whole or not at all: a file cut short is read as nothing.
  fs::path temp = path;
  temp += ".tmp";
  fs::remove(temp, ignored);
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd || write_all(fd.get(), ends.dump()) || ::fsync(fd.get()) != 0 || fd.close()) {
    std::cerr << "the ends of work no page has shown could not be kept\n";
    fs::remove(temp, ignored);
    return;
  }
  fs::rename(temp, path, ignored);
}

void take_kept_ends(const DataFolders& folders, RunningWork& work) {
  const fs::path path = kept_ends_path(folders);
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  if (const auto text = read_whole_file(fd.get()))
    work.keep_ends(nlohmann::json::parse(*text, nullptr, false));
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace kavesk
