// Connecting to the game server.

#include "commands/command.hpp"

namespace kavesk::commands {
namespace {

CallResult launch_connect(Call& call) {
  auto server = call.args().string("serverIp");
  if (!server) return std::unexpected(server.error());
  return not_built(call);
}

constexpr Command commands[] = {
    {"launch_connect", Runs::task, launch_connect},
};

}  // namespace

std::span<const Command> launch_commands() {
  return commands;
}

}  // namespace kavesk::commands
