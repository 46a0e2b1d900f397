#pragma once
// What the settings need of the OS layer: the per-user roaming data folder (APPDATA on Windows), where
// the launcher keeps its data, and the way the launcher makes a folder of its own there.
// platform::Platform provides both.

#include <filesystem>

namespace kavesk {

class DataFolders {
 public:
  virtual ~DataFolders() = default;
  virtual std::filesystem::path roaming_data_dir() const = 0;
  // Makes the folder at the path where it is missing, in the folder above it as it stands (start-up
  // judged the way there), as the launcher makes and judges a folder of its own
  // (platform::hold_own_folder_at): for the user alone, whatever the umask. A folder that cannot be had
  // shows up as a failure of whatever is then done in it.
  virtual void make_own_folder(const std::filesystem::path& folder) const = 0;
};

}  // namespace kavesk
