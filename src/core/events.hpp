#pragma once
// What the native side tells the page: every event's name, once (ui/src/ipc/events.ts mirrors them),
// and the sink the domains send them through. The window layer is one sink; tests record another.

#include <string_view>

#include <nlohmann/json.hpp>

namespace kavesk {

namespace events {
inline constexpr std::string_view captcha_passed = "auth:captcha-passed";
inline constexpr std::string_view game_download_progress = "game:download:progress";
inline constexpr std::string_view client_download_progress = "redm:download:progress";
inline constexpr std::string_view client_move_progress = "client:move:progress";
inline constexpr std::string_view launch_status = "launch:status";
inline constexpr std::string_view update_available = "update:available";
inline constexpr std::string_view update_progress = "update:progress";
inline constexpr std::string_view update_ready = "update:ready";
inline constexpr std::string_view update_error = "update:error";
// A piece of work the page may not have started itself has ended (core/running_work.hpp).
inline constexpr std::string_view work_ended = "work:ended";
}  // namespace events

// Sends an event to the page. Thread-safe: any worker may send.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

}  // namespace kavesk
