#pragma once
// One command of the table: its name, whether the dispatcher answers it before returning or starts
// it as a task, and its glue: read the arguments, test the guards, run the body, build the reply.
// Each subsystem lists its commands in a group of its own; dispatch.cpp puts the groups together.

#include <span>
#include <string_view>

#include "commands/glue.hpp"
#include "core/running_work.hpp"

namespace kavesk::commands {

enum class Runs { inline_call, task };

struct Call {
  App& app;
  std::string_view name;
  const Json& raw_args;
  // Cancelled when the launcher shuts down while the command runs.
  std::stop_token stop;
  // Where the command's events go: through its run when it is work a new page takes over.
  EventSink& events;

  Args args() const { return Args(name, raw_args); }
};

using Glue = CallResult (*)(Call& call);
// What a page that takes the work over reads as its arguments: those it was started with and what a
// page that starts it had already shown of it.
using ShownArgs = Json (*)(App& app, const Json& args);

struct Command {
  std::string_view name;
  Runs runs;
  Glue glue;
  // The name of the work the command runs, when a page that loads while it runs is to take it over
  // (core/running_work.hpp); empty for a command that belongs to its page alone.
  std::string_view work = {};
  // None when the arguments alone show the work.
  ShownArgs shown_args = nullptr;
};

// The groups, one per subsystem.
std::span<const Command> shell_commands();      // answered by the dispatcher itself
std::span<const Command> state_commands();      // state snapshot and settings switches
std::span<const Command> clientenv_commands();  // client settings files and caches
std::span<const Command> account_commands();
std::span<const Command> game_commands();
std::span<const Command> mpclient_commands();
std::span<const Command> launch_commands();

}  // namespace kavesk::commands
