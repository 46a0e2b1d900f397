#include "launch/pipeline.hpp"

#include <algorithm>

#include "clientenv/cache_cleaning.hpp"
#include "clientenv/client_dir.hpp"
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

Result<clientenv::ClientDir> open_client_dir(const platform::Platform& platform) {
  return clientenv::ClientDir::open(clientenv::current_client_dir(platform));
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
  // Judged before anything in it is read: a folder someone else can change is told as that, never as
  // a game folder to choose again.
  if (auto judged = run_blocking([&] { return open_client_dir(platform); }); !judged)
    return shown_failure(judged.error());
  if (!run_blocking([&] { return clientenv::game_path_valid(platform); })) {
    return shown_failure("Укажите папку Red Dead Redemption 2");
  }

  reporter.message("Проверка обновлений мультиплеера…");
  const auto updated = steps.update_client ? steps.update_client(reporter, cancel) : CancellableStatus{};
  if (cancel.stop_requested() || (!updated && is_cancelled(updated.error()))) return launch_cancelled();
  if (!updated) return shown_failure(std::get<std::string>(updated.error()));

  const LauncherSettings settings = settings_snapshot(state);
  // Opened after the update, which may have put a new client folder at the name; from here on nothing
  // is run, written or cleared in it but through this handle.
  auto client_dir = run_blocking([&] { return open_client_dir(platform); });
  if (!client_dir) return shown_failure(client_dir.error());
  const auto program = client_dir->program();
  auto exe = require_client_exe(program ? std::optional(client_dir->path() / clientenv::CLIENT_PROGRAM_NAME)
                                        : std::nullopt);
  if (!exe) return shown_failure(exe.error());

  reporter.message("Проверка компонентов Windows…");
  auto runtime = ensure_vc_runtime(platform, client_dir->path(), reporter, cancel, steps.vc_redist_url);
  if (!runtime && is_cancelled(runtime.error())) return launch_cancelled();
  if (!runtime) return shown_failure(std::get<std::string>(runtime.error()));

  if (settings.clearCacheOnLaunch)
    run_blocking([&] { clientenv::clear_cache_on_launch_at(client_dir->folder()); });
  if (cancel.stop_requested()) return launch_cancelled();

  reporter.message("Получение настроек сервера…");
  auto server = fetch_server_settings(address, cancel, steps.server);
  if (cancel.stop_requested()) return launch_cancelled();
  if (server) {
    // A configuration that cannot be written still lets the client start; it asks for the build.
    (void)run_blocking([&] { return apply_server_ini_settings(*client_dir, *server); });
  } else if (settings.developerMode) {
    server = developer_fallback_settings();
  } else {
    return shown_failure("Сервер недоступен. Попробуйте позже.");
  }

  reporter.message("Запуск игры…");
  auto launch_dir = create_launch_dir(platform);
  if (!launch_dir) return internal_failure(launch_dir.error());
  const LaunchProgressGuard progress_guard(*launch_dir);
  // Once more as it starts: the way may have become someone else's while the launch got ready. What
  // starts is the very file judged above, from its descriptor.
  if (auto own = clientenv::ensure_players_client_folder(platform, client_dir->path()); !own)
    return shown_failure(own.error());
  auto client = run_blocking([&] {
    return start_client_process(platform,
                                ClientStart{*exe, *launch_dir, std::string(token), *server, settings.devMode,
                                            settings.developerMode, program->get(), client_dir->folder()});
  });
  if (!client) return internal_failure(client.error());
  return follow_client_launch(platform, **client, *launch_dir, reporter, cancel, steps.clock);
}

}  // namespace kavesk::launch
