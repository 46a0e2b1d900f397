// Connecting to the game server.

#include "commands/command.hpp"
#include "launch/connect.hpp"
#include "mpclient/client_update.hpp"
#include "update/webview_bootstrap.hpp"

namespace kavesk::commands {
namespace {

// The launch brings the client up to date through the same update as the download command, its
// progress shown as launch statuses, and installs the Visual C++ runtime with the same signature
// check and installer run as the web view's bootstrap.
launch::LaunchSteps launch_steps(platform::Platform& platform) {
  auto steps = launch::default_launch_steps();
  steps.update_client = [](App& app, const launch::LaunchStatusReporter& status, std::stop_token cancel) {
    const mpclient::LaunchStatusCallbacks callbacks{
        [&status](const std::string& message) { status.message(message); },
        [&status](const std::string& message, std::optional<std::uint8_t> percent) {
          status.progress(message, percent);
        }};
    return mpclient::client_update_step(app, cancel, callbacks);
  };
  steps.installer.verify_microsoft_signature = [&platform](const platform::InstallerFile& installer) {
    return update::verify_microsoft_signature(platform, installer);
  };
  steps.installer.run_installer_and_wait = [&platform](const platform::InstallerFile& installer,
                                                       const std::string& arguments) {
    return update::run_installer_and_wait(platform, installer, arguments);
  };
  return steps;
}

CallResult launch_connect(Call& call) {
  auto server = call.args().string("serverIp");
  if (!server) return std::unexpected(server.error());
  return launch::connect_to_server(call.app, *server, launch_steps(call.app.platform));
}

constexpr Command commands[] = {
    {"launch_connect", Runs::task, launch_connect},
};

}  // namespace

std::span<const Command> launch_commands() {
  return commands;
}

}  // namespace kavesk::commands
