// The multiplayer client: install, verify, and its folder.

#include "commands/command.hpp"

namespace kavesk::commands {
namespace {

CallResult redm_verify(Call& call) {
  return not_built(call);
}
CallResult redm_download(Call& call) {
  return not_built(call);
}
CallResult client_pick_dir(Call& call) {
  return not_built(call);
}

CallResult client_set_dir(Call& call) {
  auto dir = call.args().string("dir");
  if (!dir) return std::unexpected(dir.error());
  auto permit = call.app.client_install_gate.try_acquire();
  if (!permit) return error_reply(CLIENT_GATE_BUSY_TEXT);
  return not_built(call);
}

CallResult client_move(Call& call) {
  auto dir = call.args().string("dir");
  if (!dir) return std::unexpected(dir.error());
  if (auto refusal = launch_running(call.app)) return error_reply(*refusal);
  auto permit = call.app.client_install_gate.try_acquire();
  if (!permit) return error_reply(CLIENT_GATE_BUSY_TEXT);
  return not_built(call);
}

constexpr Command commands[] = {
    {"redm_verify", Runs::task, redm_verify},         {"redm_download", Runs::task, redm_download},
    {"client_pick_dir", Runs::task, client_pick_dir}, {"client_set_dir", Runs::task, client_set_dir},
    {"client_move", Runs::task, client_move},
};

}  // namespace

std::span<const Command> mpclient_commands() {
  return commands;
}

}  // namespace kavesk::commands
