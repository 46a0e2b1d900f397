#include "core/settings.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/io_error.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace kavesk {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Paths reach config.json from text typed or picked on this machine; only absolute ones are kept.
std::optional<fs::path> absolute_path(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  fs::path path(text);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// A JSON literal false switches a default-on setting off; anything else leaves it on.
bool unless_false(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return !(it != obj.end() && it->is_boolean() && !it->get<bool>());
}

}  // namespace

fs::path app_data_path(const DataFolders& folders) {
  return folders.roaming_data_dir() / "KAVESK";
}

fs::path app_data_dir(const DataFolders& folders) {
  const fs::path dir = app_data_path(folders);
  // The folders above it anyone may read, as such folders are: each missing one is made with that
  // mode, which a umask can only narrow (by the umask's rule alone, a umask of 0 would open them to
  // everyone's files). The data folder itself is made as every folder of the launcher's own is.
  fs::path made = dir.root_path();
  for (const auto& part : dir.parent_path().relative_path()) {
    made /= part;
    if (!part.empty()) (void)::mkdir(made.c_str(), 0755);
  }
  folders.make_own_folder(dir);
  return dir;
}

fs::path settings_path(const DataFolders& folders) {
  return app_data_dir(folders) / "config.json";
}

LauncherSettings parse_settings(std::string_view bytes) {
  LauncherSettings s;
  if (!is_valid_utf8(bytes)) return s;
  // Editors and tools have been seen to stack byte-order marks; all of them go.
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (bytes.starts_with(bom)) bytes.remove_prefix(bom.size());
  // nlohmann keeps the last value of a repeated key, which is what a hand-edited file means.
  const Json doc = Json::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return s;

  if (const auto it = doc.find("graphicsApi"); it != doc.end() && it->is_string()) {
    const auto& api = it->get_ref<const std::string&>();
    if (api == "dx12" || api == "vulkan") s.graphicsApi = api;
  }
  s.clearCacheOnLaunch = unless_false(doc, "clearCacheOnLaunch");
  s.devMode = unless_false(doc, "devMode");
  if (const auto it = doc.find("clientBuild"); it != doc.end()) {
    if (it->is_number_unsigned())
      s.clientBuild = it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
      s.clientBuild = it->get<std::uint64_t>();
  }
  if (const auto it = doc.find("developerMode"); it != doc.end() && it->is_boolean()) {
    s.developerMode = it->get<bool>();
  }
  if (const auto it = doc.find("clientDir"); it != doc.end()) s.clientDir = absolute_path(*it);
  if (const auto it = doc.find("gameDirs"); it != doc.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (auto dir = absolute_path(item)) s.gameDirs.push_back(std::move(*dir));
    }
  }
  return s;
}

LauncherSettings load_settings(const DataFolders& folders) {
  const fs::path path = settings_path(folders);
  const auto folder = open_folder(path.parent_path());
  if (!folder) return {};
  // Only the player's own file: one another user put at the name, or a link, holds no setting of the
  // player's, and a FIFO there holds up nothing.
  const auto bytes = read_users_file_at(folder->get(), path.filename().string());
  return bytes ? parse_settings(*bytes) : LauncherSettings{};
}

void remove_unfinished_settings_saves(const DataFolders& folders) {
  const fs::path path = settings_path(folders);
  if (const auto folder = open_folder(path.parent_path()))
    remove_unfinished_saves_at(folder->get(), path.filename().string());
}

std::string settings_text(const LauncherSettings& s) {
  Json doc = Json::object();
  doc["clearCacheOnLaunch"] = s.clearCacheOnLaunch;
  doc["clientBuild"] = s.clientBuild;
  doc["clientDir"] = s.clientDir ? Json(s.clientDir->string()) : Json(nullptr);
  doc["devMode"] = s.devMode;
  doc["developerMode"] = s.developerMode;
  doc["gameDirs"] = Json::array();
  for (const auto& dir : s.gameDirs) doc["gameDirs"].push_back(dir.string());
  doc["graphicsApi"] = s.graphicsApi ? Json(*s.graphicsApi) : Json(nullptr);
  // Paths that are not valid UTF-8 are written with replacement characters rather than failing.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

Status save_settings(const DataFolders& folders, const LauncherSettings& settings) {
  const fs::path path = settings_path(folders);
  const auto folder = open_folder(path.parent_path());
  if (!folder) return fail(io_error_text(folder.error()));
  // Each save writes a file of its own and renames it over config.json: two launchers saving at once
  // never write into one file, and only a whole file ever takes the name.
  if (const auto error =
          save_whole_file_at(folder->get(), path.filename().string(), settings_text(settings), 0644))
    return fail(io_error_text(error));
  return {};
}

Status update_settings(AppState& state, const DataFolders& folders,
                       const std::function<void(LauncherSettings&)>& change) {
  return state.settings.with([&](LauncherSettings& current) -> Status {
    LauncherSettings copy = current;
    change(copy);
    if (auto saved = save_settings(folders, copy); !saved) return saved;
    current = std::move(copy);
    return {};
  });
}

LauncherSettings settings_snapshot(const AppState& state) {
  return state.settings.copy();
}

void remember_game_dir(std::vector<fs::path>& dirs, const fs::path& dir) {
  std::erase_if(dirs, [&](const fs::path& d) { return same_path(d, dir); });
  dirs.insert(dirs.begin(), dir);
}

}  // namespace kavesk
