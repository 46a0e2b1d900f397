#include "game/game_folder.hpp"

#include "clientenv/client_dir.hpp"
#include "clientenv/folders.hpp"
#include "clientenv/processes.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace kavesk::game {

Status apply_game_path(AppState& state, platform::Platform& platform, const fs::path& folder) {
  if (!clientenv::is_game_dir(folder)) return fail("В этой папке нет RDR2.exe");
  return state.active_launch.while_held([&](bool launch_running) -> Status {
    if (launch_running || clientenv::game_running(platform))
      return fail("Закройте игру, чтобы сменить её расположение");
    // Nothing is read or written in a client folder someone else can change.
    const auto client = clientenv::ClientDir::open(clientenv::current_client_dir(platform), true);
    if (!client) return fail(client.error());
    std::optional<fs::path> old;
    if (const auto kept = client->read_ini_value("IVPath")) old = fs::path(*kept);
    if (old && !old->is_absolute()) old.reset();
    const auto remembered = update_settings(state, platform, [&](LauncherSettings& settings) {
      if (old) remember_game_dir(settings.gameDirs, *old);
      remember_game_dir(settings.gameDirs, folder);
    });
    if (!remembered) return fail("Не удалось сохранить список копий игры");
    // The client reads the folder back from its INI file: it must come back byte for byte.
    const std::string& text = folder.native();
    if (!is_valid_utf8(text) || !client->write_ini_value("IVPath", text) ||
        client->read_ini_value("IVPath") != text) {
      return fail("Не удалось сохранить расположение игры");
    }
    return {};
  });
}

}  // namespace kavesk::game
