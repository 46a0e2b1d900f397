#pragma once
// The pieces every command is made of: reading the page's arguments, the guards with their texts,
// the usual reply objects, and asking the player through a dialog on the main thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/app.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"

namespace kavesk::commands {

using Json = nlohmann::json;

// A command's outcome: the reply value, or the text of a call that failed as a whole (an unknown
// name, a bad argument, and the few bodies whose failure fails the call).
using CallResult = std::expected<Json, std::string>;

// Reads the page's arguments of one command. The first bad argument gives the argument error text,
// which fails the call before any guard or body runs.
class Args {
 public:
  Args(std::string_view command, const Json& args) : command_(command), args_(args) {}

  Result<std::string> string(std::string_view key) const { return read<std::string>(key); }
  Result<bool> boolean(std::string_view key) const { return read<bool>(key); }
  template <class Record>
  Result<Record> record(std::string_view key) const {
    return read<Record>(key);
  }

 private:
  template <class T>
  Result<T> read(std::string_view key) const {
    if (!args_.is_object() || !args_.contains(key)) {
      return fail(
          error(key, "command " + std::string(command_) + " missing required key " + std::string(key)));
    }
    auto value = json::read<T>(args_.at(key));
    if (!value) return fail(error(key, value.error()));
    return value;
  }
  std::string error(std::string_view key, const std::string& reason) const;

  std::string_view command_;
  const Json& args_;
};

// {"ok": true, ...extra}
Json ok_reply(Json extra = Json::object());
// {"ok": false, "error": text}
Json error_reply(std::string_view text);
// {"ok": false, "canceled": true}: a dialog closed without a choice.
Json canceled_reply();

// Guards: a refusal text, or nothing when the command may go on.
std::optional<std::string> launch_running(App& app);

inline constexpr std::string_view LAUNCH_RUNNING_TEXT = "Дождитесь запуска игры или отмените его";
inline constexpr std::string_view CLIENT_GATE_BUSY_TEXT = "Дождитесь окончания установки или обновления";

// Runs the dialog on the main thread and waits for its answer. The outer failure is the text of a
// call that fails as a whole (the task could not be posted, or ended without answering); the inner
// none means the player closed the dialog without a choice.
template <class T>
std::expected<std::optional<T>, std::string> ask_on_main_thread(Shell& shell,
                                                                std::function<std::optional<T>()> dialog) {
  auto answer = std::make_shared<std::promise<std::optional<T>>>();
  auto future = answer->get_future();
  if (auto posted = shell.post_to_main([answer, dialog = std::move(dialog)] { answer->set_value(dialog()); });
      !posted) {
    return std::unexpected(posted.error());
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    // The task was dropped without running: its promise broke.
    return std::unexpected(std::string("channel closed"));
  }
}

}  // namespace kavesk::commands
