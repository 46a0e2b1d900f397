// Connecting to the game server.

#include "commands/command.hpp"
#include "launch/connect.hpp"

namespace kavesk::commands {
namespace {

// Until the client update and the installer helpers are wired in, a launch takes the client as it
// is (after waiting its turn at the install gate) and cannot install the Visual C++ runtime.
launch::LaunchSteps launch_steps() {
  auto steps = launch::default_launch_steps();
  steps.update_client = [](App& app, const launch::LaunchStatusReporter&, std::stop_token cancel) -> Status {
    auto permit = app.client_install_gate.acquire(cancel);
    if (!permit) return fail("Обновление отменено.");
    return {};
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
