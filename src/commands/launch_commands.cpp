// Connecting to the game server.

#include "commands/command.hpp"
#include "launch/connect.hpp"
#include "mpclient/client_update.hpp"

namespace kavesk::commands {
namespace {

// The launch brings the client up to date through the same update as the download command, its
// progress shown as launch statuses.
launch::LaunchSteps launch_steps() {
  auto steps = launch::default_launch_steps();
  steps.update_client = [](App& app, const launch::LaunchStatusReporter& status, std::stop_token cancel) {
    const mpclient::LaunchStatusCallbacks callbacks{
        [&status](const std::string& message) { status.message(message); },
        [&status](const std::string& message, std::optional<std::uint8_t> percent) {
          status.progress(message, percent);
        }};
    return mpclient::client_update_step(app, cancel, callbacks);
  };
  steps.installer.verify_microsoft_signature = [](const std::filesystem::path&) -> Result<std::string> {
    return fail("проверка подписи установщика пока недоступна");
  };
  steps.installer.run_installer_and_wait = [](const std::filesystem::path&,
                                              const std::string&) -> Result<std::uint32_t> {
    return fail("запуск установщика пока недоступен");
  };
  return steps;
}

CallResult launch_connect(Call& call) {
  auto server = call.args().string("serverIp");
  if (!server) return std::unexpected(server.error());
  return launch::connect_to_server(call.app, *server, launch_steps());
}

constexpr Command commands[] = {
    {"launch_connect", Runs::task, launch_connect},
};

}  // namespace

std::span<const Command> launch_commands() {
  return commands;
}

}  // namespace kavesk::commands
