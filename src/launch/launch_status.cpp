#include "launch/launch_status.hpp"

#include <string>

namespace kavesk::launch {

void emit_launch_status(Shell& shell, std::string_view message, std::optional<std::uint8_t> percent) {
  nlohmann::json payload{{"message", std::string(message)}, {"percent", nullptr}};
  if (percent) payload["percent"] = *percent;
  shell.emit(LAUNCH_STATUS_EVENT, payload);
}

}  // namespace kavesk::launch
