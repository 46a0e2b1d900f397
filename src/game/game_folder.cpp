#include "game/game_folder.hpp"

#include "clientenv/folders.hpp"
#include "clientenv/ini.hpp"
#include "clientenv/processes.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace kavesk::game {

Status apply_game_path(AppState& state, platform::Platform& platform, const fs::path& folder) {
  if (!clientenv::is_game_dir(folder)) return fail("В этой папке нет RDR2.exe");
  return state.active_launch.while_held([&](bool launch_running) -> Status {
    if (launch_running || clientenv::game_running(platform))
      return fail("Закройте игру, чтобы сменить её расположение");
    auto old = clientenv::read_game_path(platform);
    if (old && !old->is_absolute()) old.reset();
    const auto remembered = update_settings(state, platform, [&](LauncherSettings& settings) {
      if (old) remember_game_dir(settings.gameDirs, *old);
      remember_game_dir(settings.gameDirs, folder);
    });
    if (!remembered) return fail("Не удалось сохранить список копий игры");
    // The client reads the folder back from its INI file: it must come back byte for byte.
    const std::string& text = folder.native();
    const auto ini = clientenv::citizenfx_ini_path(platform);
    if (!is_valid_utf8(text) || !clientenv::write_ini_value(ini, "IVPath", text) ||
        clientenv::read_ini_value(ini, "IVPath") != text) {
      return fail("Не удалось сохранить расположение игры");
    }
    return {};
  });
}

}  // namespace kavesk::game
