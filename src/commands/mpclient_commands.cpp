// The multiplayer client: install, verify, and its folder.

#include "clientenv/folders.hpp"
#include "commands/command.hpp"
#include "core/paths.hpp"
#include "mpclient/client_folder.hpp"
#include "mpclient/client_move.hpp"
#include "mpclient/client_update.hpp"
#include "mpclient/update_error.hpp"

namespace kavesk::commands {
namespace {

namespace fs = std::filesystem;

// Shared by verify and download, which differ only in the flag passed to install_client. A cancel
// gives the fixed UPDATE_CANCELLED text as an ordinary error reply. Neither a cancel nor another
// failure fails the call as a whole.
Json install_client_command(Call& call, bool verify) {
  App& app = call.app;
  const mpclient::ClientServices services{app.platform, app.state, call.events, app.client_install_gate,
                                          app.client_update_options};
  auto replaced = mpclient::install_client(services, verify, call.stop);
  if (!replaced && is_cancelled(replaced.error()))
    return error_reply(std::string(mpclient::UPDATE_CANCELLED));
  if (!replaced) return error_reply(std::get<std::string>(replaced.error()));
  // replaced is whatever install_client reports on success, passed to the page unchanged.
  return ok_reply({{"replaced", *replaced}});
}

CallResult redm_verify(Call& call) {
  return install_client_command(call, true);
}
CallResult redm_download(Call& call) {
  return install_client_command(call, false);
}

// free is null when the space could not be measured, so the page can tell that case apart from
// zero.
Json picked_folder_reply(const mpclient::PickedClientFolder& picked) {
  return ok_reply({{"dir", picked.dir.string()},
                   {"existing", picked.existing},
                   {"free", picked.free ? Json(*picked.free) : Json(nullptr)}});
}

CallResult client_pick_dir(Call& call) {
  Shell& shell = call.app.shell;
  // The folder dialog runs on the main thread while this task waits for its answer.
  auto chosen = ask_on_main_thread<fs::path>(
      shell, [&shell] { return shell.pick_folder(std::string(mpclient::CLIENT_FOLDER_DIALOG_TITLE)); });
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen) return canceled_reply();
  const auto& platform = call.app.platform;
  // Inspecting the folder touches the disk, so it runs in run_blocking.
  auto picked = run_blocking([&] { return mpclient::inspect_picked_client_folder(platform, **chosen); });
  if (!picked) return error_reply(picked.error());
  // Picking the folder where a present client already is gets its own refusal text.
  if (clientenv::client_present(platform) && same_path(picked->dir, clientenv::current_client_dir(platform)))
    return error_reply("KAVESK_MP уже находится в этой папке");
  return picked_folder_reply(*picked);
}

CallResult client_set_dir(Call& call) {
  auto dir = call.args().string("dir");
  if (!dir) return std::unexpected(dir.error());
  // The permit is held until the function returns, so setting the folder cannot overlap an install
  // or a move that holds the same gate.
  auto permit = call.app.client_install_gate.try_acquire();
  if (!permit) return error_reply(CLIENT_GATE_BUSY_TEXT);
  const fs::path folder(*dir);
  auto& platform = call.app.platform;
  if (auto set = run_blocking([&] { return mpclient::set_client_folder(platform, folder); }); !set)
    return error_reply(set.error());
  // Pointing at the folder the client is in already keeps what is known about its build.
  const bool keep_build = same_path(folder, clientenv::current_client_dir(platform));
  // Saved only after set_client_folder succeeded; a failed save gives an error reply after the
  // folder was already set.
  if (auto saved = clientenv::save_client_dir(call.app.state, platform, folder, keep_build); !saved)
    return error_reply(saved.error());
  return ok_reply();
}

CallResult client_move(Call& call) {
  auto dir = call.args().string("dir");
  if (!dir) return std::unexpected(dir.error());
  // A running launch is checked before the install gate, so it is the launch text the player sees
  // when both would refuse.
  if (auto refusal = launch_running(call.app)) return error_reply(*refusal);
  auto permit = call.app.client_install_gate.try_acquire();
  if (!permit) return error_reply(CLIENT_GATE_BUSY_TEXT);
  auto moved = run_blocking([&] {
    return mpclient::move_client_folder(call.app.platform, call.app.state, call.events, fs::path(*dir));
  });
  if (!moved) return error_reply(moved.error());
  // cleaned is the move's result, passed on unchanged.
  return ok_reply({{"cleaned", *moved}});
}

// The move's target as its sheet shows it: with the free space there, measured as the folder's pick
// measures it, so that a page taking the move over shows the same line.
Json client_move_shown(App& app, const Json& args) {
  // Starts from a copy of the arguments, so a page taking the move over sees dir as it was sent,
  // plus free.
  Json shown = args;
  // Arguments that are not an object or lack a string dir are returned as they are, with no free
  // key.
  const auto dir = args.is_object() ? args.find("dir") : args.end();
  if (dir == args.end() || !dir->is_string()) return shown;
  const auto free = clientenv::free_space(app.platform, fs::path(dir->get<std::string>()));
  shown["free"] = free ? Json(*free) : Json(nullptr);
  return shown;
}

// Only client_move supplies shown arguments, so the other works show their raw ones; pick and set
// name no work and belong to their page alone.
constexpr Command commands[] = {
    {"redm_verify", Runs::task, redm_verify, works::client_verify},
    {"redm_download", Runs::task, redm_download, works::client_install},
    {"client_pick_dir", Runs::task, client_pick_dir},
    {"client_set_dir", Runs::task, client_set_dir},
    {"client_move", Runs::task, client_move, works::client_move, client_move_shown},
};

}  // namespace

std::span<const Command> mpclient_commands() {
  return commands;
}

}  // namespace kavesk::commands
