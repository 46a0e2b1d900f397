#pragma once
// The game download as a command: one at a time, none while the launcher updates itself, paused by
// the page or by the launcher's closing, and the reply the page reads. Its progress goes to `events`
// (the page, through the command's run) or, without one, straight to the page.

#include <filesystem>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "commands/app.hpp"
#include "game/download.hpp"

namespace kavesk::commands {

nlohmann::json run_game_download(App& app, const std::filesystem::path& requested,
                                 const game::GameSource& source, std::stop_token shutdown = {},
                                 EventSink* events = nullptr);

}  // namespace kavesk::commands
