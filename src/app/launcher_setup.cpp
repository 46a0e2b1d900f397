#include "app/launcher_setup.hpp"

#include "app/window_events.hpp"
#include "core/settings.hpp"
#include "mpclient/client_update.hpp"

namespace kavesk {
namespace fs = std::filesystem;

namespace {

// Gives false when the folder cannot be listed, which stops the whole clean-up.
bool remove_stale_logs(const fs::path& data_dir) {
  std::error_code error;
  fs::directory_iterator it(data_dir, error);
  if (error) return false;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return true;
    const auto name = it->path().filename().string();
    for (const auto log : STALE_LOG_FILES) {
      std::error_code ignored;
      // A folder that happens to carry a log's name is not a log file.
      if (name == log && !it->is_directory(ignored)) fs::remove(it->path(), ignored);
    }
  }
  return true;
}

}  // namespace

void clean_launcher_data_dir(const fs::path& data_dir) {
  if (!remove_stale_logs(data_dir)) return;
  for (const auto folder : STALE_PROFILE_FOLDERS) {
    std::error_code ignored;
    // remove_all takes a symbolic link away without following it.
    fs::remove_all(data_dir / folder, ignored);
  }
  for (const auto file : STALE_PROFILE_FILES) {
    std::error_code ignored;
    if (!fs::is_directory(fs::symlink_status(data_dir / file, ignored))) fs::remove(data_dir / file, ignored);
  }
}

update::SelfUpdateSettings self_update_settings(const AppContext& context) {
  update::SelfUpdateSettings settings;
  settings.current_version = context.version;
  settings.endpoints = context.updater.endpoints;
  settings.pubkey = context.updater.pubkey;
  settings.install_mode = context.updater.install_mode;
  return settings;
}

update::UpdateContext self_update_context(App& app, EventSink& events) {
  return update::UpdateContext{
      .platform = app.platform,
      .events = events,
      .launcher_update_gate = app.launcher_update_gate,
      .client_install_gate = app.client_install_gate,
      .game_download_active = [&app] { return game_download_active(app); },
      .end_launcher = [&shell = app.shell] { shell.exit(0); },
      .restart_launcher = [&shell = app.shell] { shell.restart(); },
  };
}

update::UpdateContext self_update_context(App& app) {
  return self_update_context(app, app.shell);
}

namespace {

// The update's events go through a run of its own, so a page that loads while it downloads learns
// its version and percent; a failed update leaves nothing to show.
class UpdateEvents final : public EventSink {
 public:
  explicit UpdateEvents(RunningWork::Run& run) : run_(run) {}
  void emit(std::string_view event, const nlohmann::json& payload) override {
    run_.emit(event, payload);
    if (event == events::update_error) run_.forget_events();
  }

 private:
  RunningWork::Run& run_;
};

}  // namespace

void launcher_setup(App& app, update::SelfUpdateSettings self_update) {
  // On the task runner rather than a thread of its own, so closing the launcher waits for it instead
  // of ending the process under a half-done removal.
  app.tasks.spawn(
      [&platform = app.platform](std::stop_token) { clean_launcher_data_dir(app_data_dir(platform)); });
  // The launcher's own update first, then the client's background update, each repeating on its own.
  app.tasks.spawn([&app, self_update = std::move(self_update)](std::stop_token stop) {
    RunningWork::Run run = app.work.begin(works::launcher_update, nlohmann::json::object());
    UpdateEvents events(run);
    update::run_launcher_update(self_update_context(app, events), self_update, stop);
  });
  app.tasks.spawn(
      [&app](std::stop_token stop) { mpclient::background_client_update(app.client_services(), stop); });
}

}  // namespace kavesk
