#include "launch/pipeline.hpp"

#include <algorithm>

#include "clientenv/cache_cleaning.hpp"
#include "clientenv/folders.hpp"
#include "clientenv/processes.hpp"
#include "core/settings.hpp"
#include "core/tasks.hpp"
#include "launch/client_start.hpp"

namespace kavesk::launch {
namespace {

namespace fs = std::filesystem;

constexpr auto AFTER_KILL_PAUSE = std::chrono::seconds(2);
constexpr auto KILL_WAIT_LIMIT = std::chrono::seconds(10);
constexpr auto KILL_POLL = std::chrono::milliseconds(100);

// Used when developer mode lets a launch go on without the server's settings.
ServerSettings developer_fallback_settings() {
  return ServerSettings{"", BASE_GAME_BUILD, BASE_GAME_BUILD, 0, std::nullopt};
}

std::vector<std::uint32_t> game_processes_with_descendants(
    const std::vector<platform::ProcessEntry>& snapshot) {
  std::vector<std::uint32_t> ids;
  for (const auto& p : snapshot) {
    if (p.threads > 0 && clientenv::is_game_process_name(p.exe_name)) ids.push_back(p.pid);
  }
  return clientenv::with_descendants(snapshot, std::move(ids));
}

bool any_alive(const platform::Platform& platform, const std::vector<std::uint32_t>& ids) {
  for (const auto& p : clientenv::process_snapshot(platform)) {
    if (std::find(ids.begin(), ids.end(), p.pid) != ids.end()) return true;
  }
  return false;
}

}  // namespace

LaunchSteps default_launch_steps() {
  LaunchSteps steps;
  steps.vc_redist_url = vc_redist_download_url();
  return steps;
}

bool kill_game_processes(platform::Platform& platform, const FollowClock& clock) {
  const auto ids = game_processes_with_descendants(clientenv::process_snapshot(platform));
  if (ids.empty()) return false;
  // Children first, so a parent cannot start a replacement while its children go.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) clientenv::terminate_process(platform, *it);
  const auto deadline = clock.now() + KILL_WAIT_LIMIT;
  while (any_alive(platform, ids) && clock.now() < deadline) clock.sleep(KILL_POLL, {});
  return true;
}

Result<fs::path> require_client_exe(const std::optional<fs::path>& exe) {
  if (!exe) return fail("KAVESK_MP.exe не найден. Нажмите «Проверить файлы» в настройках.");
  return *exe;
}

LaunchResult run_launch_pipeline(platform::Platform& platform, const AppState& state,
                                 std::string_view address, std::string_view token,
                                 const LaunchStatusReporter& reporter, std::stop_token cancel,
                                 const LaunchSteps& steps) {
  if (address.empty()) return internal_failure("empty server address");
  reporter.message("Подготовка…");
  if (run_blocking([&] { return kill_game_processes(platform, steps.clock); })) {
    steps.clock.sleep(AFTER_KILL_PAUSE, {});
  }
  if (cancel.stop_requested()) return launch_cancelled();
  if (!clientenv::client_present(platform)) return shown_failure("Клиент KAVESK_MP не установлен");
  if (!run_blocking([&] { return clientenv::game_path_valid(platform); })) {
    return shown_failure("Укажите папку Red Dead Redemption 2");
  }

  reporter.message("Проверка обновлений мультиплеера…");
  const auto updated = steps.update_client ? steps.update_client(reporter, cancel) : CancellableStatus{};
  if (cancel.stop_requested() || (!updated && is_cancelled(updated.error()))) return launch_cancelled();
  if (!updated) return shown_failure(std::get<std::string>(updated.error()));

  const LauncherSettings settings = settings_snapshot(state);
  auto exe = require_client_exe(clientenv::client_exe_path(platform));
  if (!exe) return shown_failure(exe.error());
  // Nothing is run, written or cleared in a client folder someone else can change.
  if (auto own = clientenv::ensure_players_client_folder(platform, exe->parent_path()); !own)
    return shown_failure(own.error());

  reporter.message("Проверка компонентов Windows…");
  const fs::path client_dir = exe->has_parent_path() ? exe->parent_path() : fs::path(".");
  auto runtime = ensure_vc_runtime(platform, client_dir, reporter, cancel, steps.vc_redist_url);
  if (!runtime && is_cancelled(runtime.error())) return launch_cancelled();
  if (!runtime) return shown_failure(std::get<std::string>(runtime.error()));

  if (settings.clearCacheOnLaunch) run_blocking([&] { clientenv::clear_cache_on_launch(*exe); });
  if (cancel.stop_requested()) return launch_cancelled();

  reporter.message("Получение настроек сервера…");
  auto server = fetch_server_settings(address, cancel, steps.server);
  if (cancel.stop_requested()) return launch_cancelled();
  if (server) {
    // A configuration that cannot be written still lets the client start; it asks for the build.
    (void)run_blocking(
        [&] { return apply_server_ini_settings(clientenv::citizenfx_ini_path(platform), *server); });
  } else if (settings.developerMode) {
    server = developer_fallback_settings();
  } else {
    return shown_failure("Сервер недоступен. Попробуйте позже.");
  }

  reporter.message("Запуск игры…");
  auto launch_dir = create_launch_dir(platform);
  if (!launch_dir) return internal_failure(launch_dir.error());
  const LaunchProgressGuard progress_guard(*launch_dir);
  // Once more as it starts: the folder may have been swapped while the launch got ready.
  if (auto own = clientenv::ensure_players_client_folder(platform, exe->parent_path()); !own)
    return shown_failure(own.error());
  auto client = run_blocking([&] {
    return start_client_process(platform, ClientStart{*exe, *launch_dir, std::string(token), *server,
                                                      settings.devMode, settings.developerMode});
  });
  if (!client) return internal_failure(client.error());
  return follow_client_launch(platform, **client, *launch_dir, reporter, cancel, steps.clock);
}

}  // namespace kavesk::launch
