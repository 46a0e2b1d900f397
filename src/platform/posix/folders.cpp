/*
 * Finds the program's per-user folders from the environment: config and data come from the XDG
 * variables, else from their HOME fallbacks, else from the temporary folder.
 */
#include <cstdlib>

#include "platform/posix/posix_platform.hpp"

namespace kavesk::platform {
namespace {

// $XDG_<name>, else $HOME/<fallback>, else the temporary folder: the XDG base-directory rule.
fs::path xdg_dir(const PosixPlatform& p, std::string_view variable, std::string_view home_relative) {
  // An empty variable counts as unset, as does an empty HOME on the next line.
  if (auto dir = p.env(variable); dir && !dir->empty()) return fs::path(*dir);
  if (auto home = p.env("HOME"); home && !home->empty()) return fs::path(*home) / home_relative;
  return p.temp_dir();
}

}  // namespace

std::optional<std::string> PosixPlatform::env(std::string_view name) const {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

fs::path PosixPlatform::temp_dir() const {
  std::error_code ec;
  auto dir = fs::temp_directory_path(ec);
  // When temp_directory_path fails, /tmp is used, so the callers always get a path.
  return ec ? fs::path("/tmp") : dir;
}

fs::path PosixPlatform::roaming_data_dir() const {
  return xdg_dir(*this, "XDG_CONFIG_HOME", ".config");
}

fs::path PosixPlatform::local_data_dir() const {
  return xdg_dir(*this, "XDG_DATA_HOME", ".local/share");
}

std::optional<fs::path> PosixPlatform::program_data_dir() const {
  // The answer is nullopt unless the environment sets ProgramData to something non-empty.
  if (auto dir = env("ProgramData"); dir && !dir->empty()) return fs::path(*dir);
  return std::nullopt;
}

}  // namespace kavesk::platform
