// The state snapshot the page shows, and the three settings switches.

#include "clientenv/client_settings.hpp"
#include "clientenv/folders.hpp"
#include "commands/command.hpp"
#include "core/settings.hpp"
#include "deployment.hpp"

namespace kavesk::commands {
namespace {

namespace ce = clientenv;
namespace fs = std::filesystem;

struct ClientState {
  Json client;  // ClientFolderState
  bool nv_overlay = false;
  std::optional<fs::path> game_path;
  ce::MpSettings mp_settings;
};

ClientState collect_client_state(const platform::Platform& platform, bool configured) {
  const fs::path current = ce::current_client_dir(platform);
  std::error_code ec;
  const fs::path install = fs::is_directory(current, ec) ? current : ce::default_client_dir(platform);
  const auto free = ce::free_space(platform, install);
  ClientState out;
  out.client = Json{
      {"dir", current.string()},
      {"found", ce::client_present(platform)},
      {"install", Json{{"dir", install.string()},
                       {"existing", ce::folder_has_complete_client(install)},
                       {"free", free ? Json(*free) : Json(nullptr)}}},
      {"lost", configured && ce::path_root_missing(current)},
  };
  out.nv_overlay = ce::nv_overlay_enabled(platform);
  out.game_path = ce::read_game_path(platform);
  out.mp_settings = ce::read_mp_settings(platform);
  return out;
}

// The client's own system.xml is what the game really uses; the remembered choice follows it.
LauncherSettings align_graphics_api(App& app, LauncherSettings snapshot,
                                    const std::optional<std::string>& api) {
  if (!api || snapshot.graphicsApi == api) return snapshot;
  return app.state.settings.with([&](LauncherSettings& settings) {
    settings.graphicsApi = api;
    (void)save_settings(app.platform, settings);
    return settings;
  });
}

std::optional<std::string> signed_in_user(AppState& state) {
  // Waits while a sign-in or a launch's session refresh holds the session.
  std::lock_guard lock(state.session_lock);
  if (!state.session_value) return std::nullopt;
  return state.session_value->username;
}

CallResult app_get_state(Call& call) {
  App& app = call.app;
  const auto api = run_blocking([&] { return ce::read_graphics_api(app.platform); });
  const LauncherSettings settings = align_graphics_api(app, settings_snapshot(app.state), api);
  const auto user = signed_in_user(app.state);
  const bool configured = settings.clientDir.has_value();
  const ClientState client = run_blocking([&] { return collect_client_state(app.platform, configured); });
  const bool game_found = client.game_path && ce::is_game_dir(*client.game_path);
  return Json{
      {"authUser", user ? Json(*user) : Json(nullptr)},
      {"clearCacheOnLaunch", settings.clearCacheOnLaunch},
      {"client", client.client},
      {"devMode", settings.devMode},
      {"developerMode", settings.developerMode},
      {"gameFound", game_found},
      {"gamePath", client.game_path ? Json(client.game_path->string()) : Json(nullptr)},
      {"graphicsApi", settings.graphicsApi ? Json(*settings.graphicsApi) : Json(nullptr)},
      {"mpSettings", ce::mp_settings_json(client.mp_settings)},
      {"nvOverlay", client.nv_overlay},
      // The work under way, for a page that loads while it runs: it shows it as if it had started it.
      {"running", app.work.running()},
      // The ends of work no page has yet shown: a page that died right after one reached it left it here.
      {"ended", app.work.ended()},
      {"version", std::string(deployment::product_version)},
  };
}

// A switch takes effect at once; a config.json that cannot be written only loses it at the next start.
CallResult set_switch(Call& call, bool LauncherSettings::*field, const char* reply_key) {
  auto enabled = call.args().boolean("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  const bool value = call.app.state.settings.with([&](LauncherSettings& settings) {
    settings.*field = *enabled;
    (void)save_settings(call.app.platform, settings);
    return settings.*field;
  });
  return ok_reply(Json{{reply_key, value}});
}

CallResult settings_set_dev_mode(Call& call) {
  return set_switch(call, &LauncherSettings::devMode, "devMode");
}

CallResult settings_set_developer_mode(Call& call) {
  return set_switch(call, &LauncherSettings::developerMode, "developerMode");
}

CallResult cache_set_clear_on_launch(Call& call) {
  return set_switch(call, &LauncherSettings::clearCacheOnLaunch, "clearCacheOnLaunch");
}

// The page has had the end of a piece of work on screen a while: it need not be shown again.
CallResult work_taken(Call& call) {
  auto id = call.args().record<std::uint64_t>("id");
  if (!id) return std::unexpected(id.error());
  call.app.work.taken(*id);
  return Json(nullptr);
}

constexpr Command commands[] = {
    {"app_get_state", Runs::task, app_get_state},
    {"work_taken", Runs::inline_call, work_taken},
    {"settings_set_dev_mode", Runs::task, settings_set_dev_mode},
    {"settings_set_developer_mode", Runs::task, settings_set_developer_mode},
    {"cache_set_clear_on_launch", Runs::task, cache_set_clear_on_launch},
};

}  // namespace

std::span<const Command> state_commands() {
  return commands;
}

}  // namespace kavesk::commands
