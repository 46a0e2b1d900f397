#pragma once
// The page half of the bridge: the script every page of the main view gets before its own scripts
// run, and the channels its messages come back on. The script gives the page window.__KAVESK__ with
// invoke, listen, listening (the page's listeners are in place: held events may come) and painted
// (the page's first screen is drawn: the window may show), and starts a window drag from the page's
// drag region. A backend gives only how the page posts its messages, and connects each channel of
// the table to its handler.

#include <array>
#include <string>
#include <string_view>

namespace kavesk {

enum class PageChannel { invoke, drag, listening, painted };

struct PageChannelName {
  PageChannel channel;
  std::string_view name;
  // The page waits for an answer to each message (a call's reply).
  bool answered;
};

inline constexpr std::array<PageChannelName, 4> PAGE_CHANNELS{{
    {PageChannel::invoke, "kaveskInvoke", true},
    {PageChannel::drag, "kaveskDrag", false},
    {PageChannel::listening, "kaveskListening", false},
    {PageChannel::painted, "kaveskPainted", false},
}};

// The page's global that holds the bridge, and its entry that hands an event to the listeners.
inline constexpr std::string_view PAGE_GLOBAL = "__KAVESK__";
inline constexpr std::string_view PAGE_EVENT_ENTRY = "__emit";

// The script, with the backend's way to open a channel: a script function that takes a channel's name
// and gives a function posting a text on it (which gives the answer's promise on an answered
// channel), or null where the page has no such channel. User scripts are not under the page's
// content policy.
std::string page_script(std::string_view open_channel);

}  // namespace kavesk
