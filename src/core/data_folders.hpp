#pragma once
// What the settings need of the OS layer: the per-user roaming data folder (APPDATA on Windows), where
// the launcher keeps its data. platform::Platform provides it.

#include <filesystem>

namespace kavesk {

class DataFolders {
 public:
  virtual ~DataFolders() = default;
  virtual std::filesystem::path roaming_data_dir() const = 0;
};

}  // namespace kavesk
