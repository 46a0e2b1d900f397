#pragma once
// What a command is given besides the page's arguments: the shared state and the services of the
// running launcher (the window layer, the OS layer, the task runner) and the process-wide gates.

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "core/app_state.hpp"
#include "core/cancel.hpp"
#include "core/gate.hpp"
#include "core/locked.hpp"
#include "core/tasks.hpp"
#include "mpclient/update_options.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"

namespace kavesk {

struct App {
  App(AppState& state, Shell& shell, platform::Platform& platform, TaskRunner& tasks)
      : state(state), shell(shell), platform(platform), tasks(tasks) {}

  AppState& state;
  Shell& shell;
  platform::Platform& platform;
  TaskRunner& tasks;

  // Serialises every client install, update, verification, folder change and move.
  Gate client_install_gate;
  // How the client update reaches and trusts the maker's download host.
  mpclient::ClientUpdateOptions client_update_options;
  // Held while the launcher installs an update of itself.
  Gate launcher_update_gate;
  // The pause signal of the running game download; empty when none runs.
  Locked<std::shared_ptr<CancelWatch>> game_download_slot;
  // Set by the page's captcha cancel; read by the registration that shows the captcha.
  std::atomic<bool> captcha_cancelled{false};
  // Where the captcha's outcome reaches the registration waiting on it (at most one): a token, or
  // none for a captcha that was closed or cancelled.
  Locked<std::optional<std::promise<std::optional<std::string>>>> pending_captcha;
  // Numbers the captcha views, so a late close of an old one never hits its successor.
  std::atomic<std::uint64_t> captcha_window_counter{0};
};

}  // namespace kavesk
