#pragma once
// The single entry of the page's calls: the command name, its JSON arguments, and a responder that
// takes the one answer.

#include <functional>
#include <string_view>
#include <vector>

#include "commands/app.hpp"
#include "commands/glue.hpp"

namespace kavesk::commands {

using Responder = std::function<void(CallResult)>;

// Answers the call: inline commands before it returns, task commands from their own thread later.
// A name that is not a command fails the call with "Command {name} not found". Gives whether the
// name was one of the launcher's commands.
bool dispatch_command(App& app, std::string_view name, const Json& args, Responder respond);

// The page has ended under the window: what waited on it alone ends with it. A registration waiting
// on its captcha is cancelled and the captcha's views close, so nothing is sent for a page that is
// gone. Work that goes on by itself (core/running_work.hpp) is left to the page that loads next.
void page_ended(App& app);

// Every command's name, group by group (a name that two groups give appears twice): what the page
// may call, read from the table itself (the tests hold it against the protocol's own list).
std::vector<std::string_view> command_names();
// The work the table's commands run for a new page to take over, one name per such command.
std::vector<std::string_view> command_works();

}  // namespace kavesk::commands
