#pragma once
// The names of the messages between the work's process and the window's (their "op"), once for both
// ends: remote_shell.hpp says what each carries. A name spelt differently at one end would be a
// message the other end never understands.

#include <string_view>

namespace kavesk::window_ops {

// work -> window
inline constexpr std::string_view event = "event";
inline constexpr std::string_view answer = "answer";
inline constexpr std::string_view show = "show";
inline constexpr std::string_view minimize = "minimize";
inline constexpr std::string_view close = "close";
inline constexpr std::string_view to_tray = "to_tray";
inline constexpr std::string_view hide_tray = "hide_tray";
inline constexpr std::string_view exit = "exit";
inline constexpr std::string_view dialog = "dialog";
inline constexpr std::string_view add_view = "add_view";
inline constexpr std::string_view close_view = "close_view";
inline constexpr std::string_view script = "script";
inline constexpr std::string_view ping = "ping";

// window -> work
inline constexpr std::string_view hello = "hello";
inline constexpr std::string_view call = "call";
inline constexpr std::string_view page = "page";
inline constexpr std::string_view page_ended = "page_ended";
inline constexpr std::string_view window = "window";
inline constexpr std::string_view place = "place";
inline constexpr std::string_view navigate = "navigate";
inline constexpr std::string_view quit = "quit";

// both ways: the answer to a question, under the question's id
inline constexpr std::string_view reply = "reply";

}  // namespace kavesk::window_ops
