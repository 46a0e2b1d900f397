#pragma once
// How every stage of a launch reaches the page: the "launch:status" event.

#include <cstdint>
#include <optional>
#include <string_view>

#include "shell/shell.hpp"

namespace kavesk::launch {

inline constexpr std::string_view LAUNCH_STATUS_EVENT = "launch:status";

// {"message": text, "percent": whole number or null}
void emit_launch_status(Shell& shell, std::string_view message, std::optional<std::uint8_t> percent);

// Lent to the stages of one launch (the client update among them) for the launch's whole run.
class LaunchStatusReporter {
 public:
  explicit LaunchStatusReporter(Shell& shell) : shell_(shell) {}

  void message(std::string_view text) const { emit_launch_status(shell_, text, std::nullopt); }
  void progress(std::string_view text, std::optional<std::uint8_t> percent) const {
    emit_launch_status(shell_, text, percent);
  }

 private:
  Shell& shell_;
};

}  // namespace kavesk::launch
