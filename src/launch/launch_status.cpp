/*
 * Sends each launch stage to the page as a launch status event. Its percent is null unless one is
 * given, and the client update also writes its percent into the message.
 */
#include "launch/launch_status.hpp"

#include <string>

#include "core/text.hpp"

namespace kavesk::launch {

void emit_launch_status(EventSink& events, std::string_view message, std::optional<std::uint8_t> percent) {
  nlohmann::json payload{{"message", std::string(message)}, {"percent", nullptr}};
  if (percent) payload["percent"] = *percent;
  events.emit(events::launch_status, payload);
}

void LaunchStatusReporter::client_update(std::uint8_t percent) const {
  progress(format_text("Обновление мультиплеера: {}%", {std::to_string(percent)}), percent);
}

}  // namespace kavesk::launch
