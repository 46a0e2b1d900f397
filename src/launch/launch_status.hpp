#pragma once
// How every stage of a launch reaches the page: the launch status event.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/events.hpp"

namespace kavesk::launch {

// {"message": text, "percent": whole number or null}
void emit_launch_status(EventSink& events, std::string_view message, std::optional<std::uint8_t> percent);

// Lent to the stages of one launch (the client update among them) for the launch's whole run.
class LaunchStatusReporter {
 public:
  explicit LaunchStatusReporter(EventSink& events) : events_(events) {}

  void message(std::string_view text) const { emit_launch_status(events_, text, std::nullopt); }
  void progress(std::string_view text, std::optional<std::uint8_t> percent) const {
    emit_launch_status(events_, text, percent);
  }
  // The client update's whole percent: "Обновление мультиплеера: {}%".
  void client_update(std::uint8_t percent) const;

 private:
  EventSink& events_;
};

}  // namespace kavesk::launch
