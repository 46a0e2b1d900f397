#pragma once
// The page half of the bridge: the script every page of the main view gets before its own scripts
// run, and the channels its messages come back on. The script gives the page window.__KAVESK__ with
// listen and an entry per channel of the table: invoke, listening (the page's listeners are in
// place: held events may come) and painted (the page's first screen is drawn: the window may show);
// it starts a window drag from the page's drag region itself. A backend gives only how the page posts
// its messages, and connects each channel of the table to its handler.

#include <array>
#include <string>
#include <string_view>

namespace kavesk {

enum class PageChannel { invoke, drag, listening, painted };

// What the script makes of a channel.
enum class ChannelUse {
  // The bridge's entry that calls a command: its message is the call, its answer the reply.
  call,
  // A bridge entry that tells the shell something and carries nothing; the page calls it.
  notice,
  // The script's own: a press on the page's drag region starts a window drag.
  drag,
};

// One row per channel: everything the script and a backend read of it. Adding a channel is its row
// here and its handling in each backend that has the script.
struct PageChannelName {
  PageChannel channel;
  // The name the page posts its messages to.
  std::string_view name;
  ChannelUse use;
  // The bridge's member the page calls (none for the script's own channels).
  std::string_view entry;
  // Messages from any other page than the launcher's own are refused (a call with an error).
  bool own_page_only;

  // The page waits for an answer to each message (a call's reply).
  constexpr bool answered() const { return use == ChannelUse::call; }
};

inline constexpr std::array<PageChannelName, 4> PAGE_CHANNELS{{
    {PageChannel::invoke, "kaveskInvoke", ChannelUse::call, "invoke", true},
    {PageChannel::drag, "kaveskDrag", ChannelUse::drag, "", false},
    {PageChannel::listening, "kaveskListening", ChannelUse::notice, "listening", true},
    {PageChannel::painted, "kaveskPainted", ChannelUse::notice, "painted", true},
}};

constexpr const PageChannelName& page_channel(PageChannel channel) {
  for (const auto& row : PAGE_CHANNELS) {
    if (row.channel == channel) return row;
  }
  return PAGE_CHANNELS[0];
}

// The page's global that holds the bridge, and its entry that hands an event to the listeners.
inline constexpr std::string_view PAGE_GLOBAL = "__KAVESK__";
inline constexpr std::string_view PAGE_EVENT_ENTRY = "__emit";

// The script, with the backend's way to open a channel: a script function that takes a channel's name
// and gives a function posting a text on it (which gives the answer's promise on an answered
// channel), or null where the page has no such channel. User scripts are not under the page's
// content policy.
std::string page_script(std::string_view open_channel);

}  // namespace kavesk
