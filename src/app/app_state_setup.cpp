#include "app/app_state_setup.hpp"

#include "account/session.hpp"
#include "clientenv/folders.hpp"
#include "core/settings.hpp"

namespace kavesk {

std::unique_ptr<AppState> build_app_state_without_session(platform::Platform& platform) {
  LauncherSettings settings = load_settings(platform);
  // The client folder is known before any command can ask for it.
  clientenv::store_client_dir(settings.clientDir);
  return std::make_unique<AppState>(std::move(settings));
}

std::unique_ptr<AppState> build_app_state(platform::Platform& platform) {
  auto state = build_app_state_without_session(platform);
  state->session_value = account::load_stored_session(platform);
  return state;
}

}  // namespace kavesk
