#pragma once
// What a command is given besides the page's arguments: the shared state and the services of the
// running launcher (the window layer, the OS layer, the task runner) and the process-wide gates.

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "account/captcha.hpp"
#include "core/app_state.hpp"
#include "core/cancel.hpp"
#include "core/gate.hpp"
#include "core/locked.hpp"
#include "core/running_work.hpp"
#include "core/tasks.hpp"
#include "game/download.hpp"
#include "mpclient/client_update.hpp"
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
  // What the client's install, verify and update run with.
  mpclient::ClientServices client_services() {
    return {platform, state, shell, client_install_gate, client_update_options};
  }

  // Held while the launcher installs an update of itself.
  Gate launcher_update_gate;
  // The pause of the running game download.
  CancelSlot game_download_slot;
  // Where the game download fetches the game from.
  std::function<game::GameSource()> game_source = game::production_game_source;
  // The registration's captcha: the page's cancel, the outcome it waits for, the views' numbers.
  account::CaptchaState captcha;
  // The work that goes on when the page that showed it ends, for the page that loads in its place.
  RunningWork work{shell};
};

}  // namespace kavesk
