/*
 * Routes each page call to its command by name and decides how it runs. The subsystem groups are
 * joined once into a name-to-command map. Inline commands are answered on the calling thread, and
 * task commands on a spawned task. Commands that name a work also open a run in app.work, and that
 * run ends before the answer goes back. Every body runs under run_guarded, so a thrown
 * std::exception becomes a failed call instead of leaving the dispatcher.
 */
#include "commands/dispatch.hpp"

#include <array>
#include <exception>
#include <unordered_map>

#include "commands/command.hpp"
#include "shell/page_bridge.hpp"

namespace kavesk::commands {
namespace {

// A function-local static, so the array of spans is built once, on first use, and the language
// makes that first build thread-safe.
const auto& groups() {
  static const std::array all{shell_commands(), state_commands(),    clientenv_commands(), account_commands(),
                              game_commands(),  mpclient_commands(), launch_commands()};
  return all;
}

const std::unordered_map<std::string_view, const Command*>& table() {
  static const auto commands = [] {
    std::unordered_map<std::string_view, const Command*> map;
    for (auto group : groups()) {
      // emplace keeps the first entry when a name repeats, so an earlier group wins over a later
      // one with the same name; the map holds pointers into each group's storage.
      for (const Command& c : group) map.emplace(c.name, &c);
    }
    return map;
  }();
  return commands;
}

CallResult run_guarded(const Command& command, Call& call) {
  // Nothing escapes a command: a fault inside a body fails that call and the launcher goes on.
  try {
    return command.glue(call);
  } catch (const std::exception& e) {
    // Only std::exception is caught; its message becomes the call's failure text.
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (auto group : groups()) {
    for (const Command& c : group) names.push_back(c.name);
  }
  return names;
}

std::vector<std::string_view> command_works() {
  std::vector<std::string_view> works;
  for (auto group : groups()) {
    for (const Command& c : group) {
      if (!c.work.empty()) works.push_back(c.work);
    }
  }
  return works;
}

bool dispatch_command(App& app, std::string_view name, const Json& args, Responder respond) {
  const auto it = table().find(name);
  if (it == table().end()) {
    respond(std::unexpected(PageBridge::command_not_found(name)));
    return false;
  }
  const Command& command = *it->second;
  if (command.runs == Runs::inline_call) {
    // Inline calls get an empty stop_token, so no stop request can ever reach them, and their
    // events go straight to the shell.
    Call call{app, command.name, args, {}, app.shell};
    respond(run_guarded(command, call));
    return true;
  }
  // args is copied into the task, while app and command are captured by reference; command points
  // into the static table and app must outlive the task.
  app.tasks.spawn([&app, &command, args, respond = std::move(respond)](std::stop_token stop) {
    if (command.work.empty()) {
      Call call{app, command.name, args, stop, app.shell};
      respond(run_guarded(command, call));
      return;
    }
    // The run starts with the command's shown arguments when it supplies a builder, otherwise with
    // the raw arguments; the call's events then go through this run.
    RunningWork::Run run =
        app.work.begin(command.work, command.shown_args ? command.shown_args(app, args) : args);
    Call call{app, command.name, args, stop, run};
    CallResult result = run_guarded(command, call);
    // The end goes out before the answer: the page that called sees it while its call still waits.
    if (result) {
      run.end(*result);
    } else {
      run.end_failed(result.error());
    }
    respond(std::move(result));
  });
  return true;
}

}  // namespace kavesk::commands
