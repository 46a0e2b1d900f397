#include "commands/command.hpp"

namespace kavesk::commands {
namespace {

CallResult pending(Call& call) {
  return not_built(call);
}

constexpr Command commands[] = {
    {"app_get_state", Runs::task, pending},
    {"settings_set_dev_mode", Runs::task, pending},
    {"settings_set_developer_mode", Runs::task, pending},
    {"cache_set_clear_on_launch", Runs::task, pending},
};

}  // namespace

std::span<const Command> state_commands() {
  return commands;
}

}  // namespace kavesk::commands
