// The client's own settings files and caches.

#include "clientenv/cache_cleaning.hpp"
#include "clientenv/client_dir.hpp"
#include "clientenv/client_settings.hpp"
#include "clientenv/folders.hpp"
#include "clientenv/processes.hpp"
#include "commands/command.hpp"
#include "core/settings.hpp"

namespace kavesk::commands {
namespace {

namespace ce = clientenv;

CallResult graphics_set_api(Call& call) {
  auto requested = call.args().string("api");
  if (!requested) return std::unexpected(requested.error());
  // The comparison is case-sensitive, so any other text, including "DX12", selects vulkan.
  const std::string api = *requested == "dx12" ? "dx12" : "vulkan";
  // The saved launcher settings change only after the client's file has been written.
  if (!run_blocking([&] { return ce::write_graphics_api(call.app.platform, api); })) {
    return error_reply("Не удалось изменить графический API");
  }
  call.app.state.settings.with([&](LauncherSettings& settings) {
    settings.graphicsApi = api;
    (void)save_settings(call.app.platform, settings);
  });
  return ok_reply(Json{{"graphicsApi", api}});
}

CallResult graphics_set_nv_overlay(Call& call) {
  auto enabled = call.args().boolean("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  const auto overlay = run_blocking([&] { return ce::write_nv_overlay(call.app.platform, *enabled); });
  // This error keeps its own text; every other failure gets the generic message. On success, the
  // reply reports the value that write_nv_overlay returned.
  if (!overlay && overlay.error() == ce::NOT_THE_PLAYERS_FOLDER) return error_reply(overlay.error());
  if (!overlay) return error_reply("Не удалось изменить настройку оверлея");
  return ok_reply(Json{{"nvOverlay", *overlay}});
}

CallResult mp_set_setting(Call& call) {
  const Args args = call.args();
  auto key = args.string("key");
  if (!key) return std::unexpected(key.error());
  auto enabled = args.boolean("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  // The key is checked first. Then the game must be closed, and only after that is the setting
  // written.
  if (!ce::is_mp_setting_key(*key)) return error_reply("Неизвестная настройка");
  if (run_blocking([&] { return ce::game_running(call.app.platform); })) {
    return error_reply("Закройте игру, чтобы изменить настройку");
  }
  const auto settings = run_blocking([&] { return ce::write_mp_setting(call.app.platform, *key, *enabled); });
  if (!settings) return error_reply("Не удалось изменить настройку");
  return ok_reply(Json{{"mpSettings", ce::mp_settings_json(*settings)}});
}

CallResult redm_clear_server_cache(Call& call) {
  const auto client =
      run_blocking([&] { return ce::ClientDir::open(ce::current_client_dir(call.app.platform)); });
  if (!client) return error_reply(client.error());
  // An opened folder that has no client program is reported as client not found.
  if (!client->program()) return error_reply(ce::CLIENT_NOT_FOUND);
  const auto removed = run_blocking([&] { return ce::clear_server_cache_at(client->folder()); });
  return ok_reply(Json{{"removed", removed}});
}

constexpr Command commands[] = {
    {"graphics_set_api", Runs::task, graphics_set_api},
    {"graphics_set_nv_overlay", Runs::task, graphics_set_nv_overlay},
    {"mp_set_setting", Runs::task, mp_set_setting},
    {"redm_clear_server_cache", Runs::task, redm_clear_server_cache},
};

}  // namespace

std::span<const Command> clientenv_commands() {
  return commands;
}

}  // namespace kavesk::commands
