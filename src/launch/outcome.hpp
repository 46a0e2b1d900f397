#pragma once
// How a launch ends, as the stages pass it up to the connect command.

#include <expected>
#include <string>

namespace kavesk::launch {

enum class LaunchEnd { started, cancelled };

struct LaunchFailure {
  // shown: the text reaches the player unchanged; internal: the player sees only a fixed sentence.
  bool shown = true;
  std::string text;

  static LaunchFailure show(std::string text) { return {true, std::move(text)}; }
  static LaunchFailure internal(std::string text) { return {false, std::move(text)}; }
};

using LaunchResult = std::expected<LaunchEnd, LaunchFailure>;

inline std::unexpected<LaunchFailure> shown_failure(std::string text) {
  return std::unexpected(LaunchFailure::show(std::move(text)));
}
inline std::unexpected<LaunchFailure> internal_failure(std::string text) {
  return std::unexpected(LaunchFailure::internal(std::move(text)));
}

}  // namespace kavesk::launch
