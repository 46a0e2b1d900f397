#include "app/data_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/files.hpp"
#include "core/io_error.hpp"
#include "core/settings.hpp"

namespace kavesk {
namespace fs = std::filesystem;

Status take_data_folder(const platform::Platform& platform) {
  const fs::path folder = app_data_path(platform);
  const auto refused = [&folder](const std::string& why) {
    return fail("the launcher's data folder " + folder.string() + " " + why +
                ": the launcher does not start");
  };
  const auto way = platform::make_way_to(folder);
  if (!way) return refused("cannot be made: " + io_error_text(way.error()));
  const std::string name = folder.filename().string();
  if (way->parent && way->target == platform::FolderOwnership::missing) {
    const auto error = make_folder_at(way->parent.get(), name, true);
    if (error && error != std::errc::file_exists) return refused("cannot be made: " + io_error_text(error));
  }
  const auto not_alone = refused(
      "is not the player's alone: it, or a folder on the way to it, is another user's or others may write "
      "in it, so nothing in it is taken as the player's");
  if (!way->parent || platform.folder_ownership(folder) != platform::FolderOwnership::own) return not_alone;
  const auto held = open_folder_at(way->parent.get(), name);
  struct stat info {};
  if (!held || ::fstat(held->get(), &info) != 0 || info.st_uid != ::geteuid() ||
      !platform::is_own_folder(held->get()))
    return not_alone;
  return {};
}

}  // namespace kavesk
