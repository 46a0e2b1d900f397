#include "commands/command.hpp"

namespace kavesk::commands {
namespace {

CallResult pending(Call& call) {
  return not_built(call);
}

constexpr Command commands[] = {
    {"graphics_set_api", Runs::task, pending},
    {"graphics_set_nv_overlay", Runs::task, pending},
    {"mp_set_setting", Runs::task, pending},
    {"redm_clear_server_cache", Runs::task, pending},
};

}  // namespace

std::span<const Command> clientenv_commands() {
  return commands;
}

}  // namespace kavesk::commands
