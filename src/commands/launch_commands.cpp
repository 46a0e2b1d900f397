// Connecting to the game server.

#include "commands/command.hpp"
#include "launch/connect.hpp"
#include "mpclient/client_update.hpp"

namespace kavesk::commands {
namespace {

// The launch brings the client up to date through the same update as the download command, its
// progress shown as launch statuses.
launch::LaunchSteps launch_steps(App& app) {
  // Starts from the default steps and replaces only the client update step.
  auto steps = launch::default_launch_steps();
  // The lambda captures app by reference, so these steps must not outlive the App; each percent
  // the update reports is passed on as a launch status.
  steps.update_client = [&app](const launch::LaunchStatusReporter& status, std::stop_token cancel) {
    return mpclient::client_update_step(app.client_services(), cancel,
                                        [&status](std::uint8_t percent) { status.client_update(percent); });
  };
  return steps;
}

Json connect_reply(App& app, const launch::ConnectOutcome& outcome) {
  // A successful connect hides the window to the tray before the page gets its answer.
  if (std::holds_alternative<launch::Connected>(outcome)) {
    app.shell.minimize_to_tray();
    return ok_reply();
  }
  if (std::holds_alternative<launch::AlreadyConnecting>(outcome))
    return error_reply("Подключение уже выполняется…");
  // A cancelled connect answers under the key cancelled, with no error text.
  if (std::holds_alternative<Cancelled>(outcome)) return Json{{"ok", false}, {"cancelled", true}};
  // reauthenticate tells the page to ask the player to sign in again.
  if (std::holds_alternative<launch::SignInAgain>(outcome)) {
    Json reply = error_reply("Сессия истекла. Войдите снова.");
    reply["reauthenticate"] = true;
    return reply;
  }
  // Any other outcome is read as ConnectFailed; if it were not one, std::get would throw, and
  // run_guarded turns that into a failed call.
  return error_reply(std::get<launch::ConnectFailed>(outcome).text);
}

CallResult launch_connect(Call& call) {
  auto server = call.args().string("serverIp");
  if (!server) return std::unexpected(server.error());
  // The services carry the call's events, so launch progress goes through the launch run.
  const launch::LaunchServices services{call.app.platform, call.app.state, call.events};
  return connect_reply(call.app,
                       launch::connect_to_server(services, *server, launch_steps(call.app), call.stop));
}

constexpr Command commands[] = {
    {"launch_connect", Runs::task, launch_connect, works::launch},
};

}  // namespace

std::span<const Command> launch_commands() {
  return commands;
}

}  // namespace kavesk::commands
