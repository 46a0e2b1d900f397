#include "app/kept_ends.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "core/files.hpp"
#include "core/io_error.hpp"
#include "core/settings.hpp"

namespace kavesk {
namespace fs = std::filesystem;

namespace {

constexpr const char* kept_ends_name = "unshown-ends.json";

// Whether a regular file of the player's stands at the name, itself and not through a link.
bool players_file_at(int folder, const char* name) {
  struct stat info {};
  return ::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
         info.st_uid == ::geteuid();
}

}  // namespace

fs::path kept_ends_path(const DataFolders& folders) {
  return app_data_dir(folders) / kept_ends_name;
}

void keep_unshown_ends(const DataFolders& folders, const RunningWork& work) {
  const fs::path path = kept_ends_path(folders);
  const nlohmann::json ends = work.ended();
  const auto folder = open_folder(path.parent_path());
  if (!folder) {
    if (!ends.empty())
      std::cerr << "the ends of work no page has shown could not be kept: " << io_error_text(folder.error())
                << '\n';
    return;
  }
  if (ends.empty()) {
    if (players_file_at(folder->get(), kept_ends_name)) (void)::unlinkat(folder->get(), kept_ends_name, 0);
    return;
  }
  // Whole or not at all: a file cut short is read as nothing.
  if (const auto error = save_whole_file_at(folder->get(), kept_ends_name, ends.dump(), 0600))
    std::cerr << "the ends of work no page has shown could not be kept: " << io_error_text(error) << '\n';
}

void take_kept_ends(const DataFolders& folders, RunningWork& work) {
  const fs::path path = kept_ends_path(folders);
  const auto folder = open_folder(path.parent_path());
  if (!folder) return;
  // Only the first launcher keeps ends and takes them, so what a kill left of an earlier keeping is
  // nobody's now.
  remove_unfinished_saves_at(folder->get(), kept_ends_name);
  // What is not the player's own file at the name (another user's, a link, a FIFO) is left as it is.
  const auto text = read_users_file_at(folder->get(), kept_ends_name);
  if (!text) return;
  work.keep_ends(nlohmann::json::parse(*text, nullptr, false));
  (void)::unlinkat(folder->get(), kept_ends_name, 0);
}

}  // namespace kavesk
