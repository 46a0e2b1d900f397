#pragma once
// How a launch ends, as the stages pass it up to the connect command: the game started, or it
// stopped short with a failure or with the cancel.

#include <expected>
#include <string>
#include <variant>

#include "core/cancel.hpp"

namespace kavesk::launch {

struct LaunchFailure {
  // shown: the text reaches the player unchanged; internal: the player sees only a fixed sentence.
  bool shown = true;
  std::string text;

  static LaunchFailure show(std::string text) { return {true, std::move(text)}; }
  static LaunchFailure internal(std::string text) { return {false, std::move(text)}; }
};

using LaunchStop = std::variant<LaunchFailure, Cancelled>;
using LaunchResult = std::expected<void, LaunchStop>;

inline std::unexpected<LaunchStop> shown_failure(std::string text) {
  return std::unexpected(LaunchStop(LaunchFailure::show(std::move(text))));
}
inline std::unexpected<LaunchStop> internal_failure(std::string text) {
  return std::unexpected(LaunchStop(LaunchFailure::internal(std::move(text))));
}
inline std::unexpected<LaunchStop> launch_cancelled() {
  return std::unexpected(LaunchStop(Cancelled{}));
}

}  // namespace kavesk::launch
