#include "commands/command.hpp"

namespace kavesk::commands {
namespace {

CallResult pending(Call& call) {
  return not_built(call);
}

constexpr Command commands[] = {
    {"auth_login", Runs::task, pending},
    {"auth_logout", Runs::task, pending},
    {"auth_resend_verification", Runs::task, pending},
    {"auth_register", Runs::task, pending},
};

}  // namespace

std::span<const Command> account_commands() {
  return commands;
}

}  // namespace kavesk::commands
