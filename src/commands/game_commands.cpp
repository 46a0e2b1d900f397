// Game files: finding copies, choosing the game folder, and the download.

#include "commands/command.hpp"

namespace kavesk::commands {
namespace {

CallResult game_detect(Call& call) {
  return not_built(call);
}
CallResult game_locate(Call& call) {
  return not_built(call);
}

CallResult game_use(Call& call) {
  auto dir = call.args().string("dir");
  if (!dir) return std::unexpected(dir.error());
  return not_built(call);
}

CallResult game_pick_download_dir(Call& call) {
  return not_built(call);
}

CallResult game_download(Call& call) {
  auto dir = call.args().string("dir");
  if (!dir) return std::unexpected(dir.error());
  return not_built(call);
}

constexpr Command commands[] = {
    {"game_detect", Runs::task, game_detect},
    {"game_locate", Runs::task, game_locate},
    {"game_use", Runs::task, game_use},
    {"game_pick_download_dir", Runs::task, game_pick_download_dir},
    {"game_download", Runs::task, game_download},
};

}  // namespace

std::span<const Command> game_commands() {
  return commands;
}

}  // namespace kavesk::commands
