/*
 * Builds the shared reply objects, the argument error text and the launch guard that the command
 * files use.
 */
#include "commands/glue.hpp"

#include "core/text.hpp"

namespace kavesk::commands {

std::string Args::error(std::string_view key, const std::string& reason) const {
  return format_text("invalid args `{}` for command `{}`: {}", {key, command_, reason});
}

Json ok_reply(Json extra) {
  // Sets ok on the given object, overwriting any ok it already had.
  extra["ok"] = true;
  return extra;
}

Json error_reply(std::string_view text) {
  return Json{{"ok", false}, {"error", std::string(text)}};
}

Json canceled_reply() {
  return Json{{"ok", false}, {"canceled", true}};
}

std::optional<std::string> launch_running(App& app) {
  if (app.state.active_launch.running()) {
    return std::string(LAUNCH_RUNNING_TEXT);
  }
  return std::nullopt;
}

}  // namespace kavesk::commands
