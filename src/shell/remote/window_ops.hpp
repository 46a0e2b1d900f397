#pragma once
// The names of the messages between the work's process and the window's (their "op"), their keys and
// the values compared, once for both ends: remote_shell.hpp says what each carries. A name spelt
// differently at one end would be a message the other end never understands.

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
inline constexpr std::string_view reload = "reload";

// window -> work
inline constexpr std::string_view hello = "hello";
inline constexpr std::string_view call = "call";
inline constexpr std::string_view page = "page";
inline constexpr std::string_view page_ended = "page_ended";
inline constexpr std::string_view window = "window";
inline constexpr std::string_view place = "place";
inline constexpr std::string_view navigate = "navigate";
inline constexpr std::string_view quit = "quit";
inline constexpr std::string_view in_place = "in_place";
inline constexpr std::string_view unshown = "unshown";

// both ways: the answer to a question, under the question's id
inline constexpr std::string_view reply = "reply";

}  // namespace kavesk::window_ops

// The keys of the messages, spelt once for both ends as the names are: a key spelt differently at one
// end is a value the other end never finds.
namespace kavesk::window_keys {

inline constexpr const char* op = "op";
inline constexpr const char* id = "id";
inline constexpr const char* call = "call";
inline constexpr const char* cmd = "cmd";
inline constexpr const char* args = "args";
inline constexpr const char* state = "state";
inline constexpr const char* value = "value";
inline constexpr const char* error = "error";
inline constexpr const char* event = "event";
inline constexpr const char* visible = "visible";
inline constexpr const char* tray = "tray";
inline constexpr const char* place = "place";
inline constexpr const char* script = "script";
inline constexpr const char* ran = "ran";
inline constexpr const char* title = "title";
inline constexpr const char* kind = "kind";
inline constexpr const char* filters = "filters";
inline constexpr const char* name = "name";
inline constexpr const char* patterns = "patterns";
inline constexpr const char* rect = "rect";
inline constexpr const char* x = "x";
inline constexpr const char* y = "y";
inline constexpr const char* width = "width";
inline constexpr const char* height = "height";
inline constexpr const char* label = "label";
inline constexpr const char* url = "url";
inline constexpr const char* by_player = "by_player";
inline constexpr const char* code = "code";

}  // namespace kavesk::window_keys

// The values of those keys that the other end compares.
namespace kavesk::window_values {

// page {state}
inline constexpr const char* loading = "loading";
inline constexpr const char* listening = "listening";
// window {event}
inline constexpr const char* close_requested = "close_requested";
inline constexpr const char* focused = "focused";
// dialog {kind}
inline constexpr const char* folder = "folder";
inline constexpr const char* file = "file";

}  // namespace kavesk::window_values
