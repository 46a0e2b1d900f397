/*
 * Builds the page script: SCRIPT is called at once with a JSON object holding the global's name,
 * the event entry's name and one row per channel, and with the backend's opener. In the page it
 * opens each channel, and does nothing more if there is no call channel or the global already
 * exists. Otherwise it freezes the bridge onto window. Listeners are kept per event name. The
 * hidden emit entry calls a copy of them, so a handler that unsubscribes mid-event still runs this
 * time, and a throwing handler rethrows from a timer without stopping the rest.
 */
#include "shell/page_script.hpp"

#include <nlohmann/json.hpp>

namespace kavesk {
namespace {

// Called with the channel names and the page's own names, and the backend's way to open a channel.
constexpr std::string_view SCRIPT = R"JS((names, open) => {
  'use strict';
  const channels = names.channels.map((c) => ({ use: c.use, entry: c.entry, post: open(c.name) }));
  const callChannel = channels.find((c) => c.use === 'call');
  if (!callChannel || !callChannel.post || window[names.global]) return;
  const post = callChannel.post;
  const dragChannel = channels.find((c) => c.use === 'drag');
  const listeners = new Map();

  const asError = (reason) =>
    reason instanceof Error ? reason
      : new Error(typeof reason === 'string' ? reason : (reason && reason.message) || String(reason));

  const invoke = (cmd, args) => {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(asError(e));
    }
    return post(message).catch((reason) => { throw asError(reason); });
  };

  const listen = (event, handler) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    // A wrapper per subscription, so the same handler subscribed twice is unsubscribed one at a time.
    const subscription = (payload) => handler(payload);
    listeners.get(name).add(subscription);
    return Promise.resolve(() => { listeners.get(name).delete(subscription); });
  };

  const emit = (event, payload) => {
    const subscribed = listeners.get(event);
    if (!subscribed) return;
    for (const handler of [...subscribed]) {
      try { handler(payload); } catch (e) { setTimeout(() => { throw e; }); }
    }
  };

  const bridge = Object.create(null);
  Object.defineProperty(bridge, callChannel.entry, { value: invoke, enumerable: true });
  Object.defineProperty(bridge, 'listen', { value: listen, enumerable: true });
  for (const notice of channels.filter((c) => c.use === 'notice')) {
    const tell = notice.post;
    Object.defineProperty(bridge, notice.entry, { value: () => { if (tell) tell(''); }, enumerable: true });
  }
  Object.defineProperty(bridge, names.emit, { value: emit });
  Object.freeze(bridge);
  Object.defineProperty(window, names.global, { value: bridge, writable: false, configurable: false });

  const drag = dragChannel && dragChannel.post;
  if (!drag) return;
  const NO_DRAG = '[data-no-drag], button, a, input, textarea, select, [contenteditable]';
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.closest('[data-drag-region]') || e.target.closest(NO_DRAG)) return;
    e.preventDefault();
    drag('start');
  }, true);
})JS";

// The script matches these exact strings (c.use === 'call' and so on), so each must read the same
// on both sides.
constexpr std::string_view use_name(ChannelUse use) {
  switch (use) {
    case ChannelUse::call:
      return "call";
    case ChannelUse::notice:
      return "notice";
    case ChannelUse::drag:
      return "drag";
  }
  // Only a value outside the three enumerators gets here; the script then gives its channel no
  // use.
  return "";
}

}  // namespace

std::string page_script(std::string_view open_channel) {
  nlohmann::json names{
      {"global", PAGE_GLOBAL}, {"emit", PAGE_EVENT_ENTRY}, {"channels", nlohmann::json::array()}};
  for (const auto& channel : PAGE_CHANNELS) {
    names["channels"].push_back(
        {{"name", channel.name}, {"use", use_name(channel.use)}, {"entry", channel.entry}});
  }
  // The names go in as their JSON text, which is also a JavaScript object literal; open_channel
  // goes in as written, so it must be a script expression. For open_channel "o" the result reads
  // (SCRIPT)({"channels":[...],"emit":"__emit","global":"__KAVESK__"},o);.
  return "(" + std::string(SCRIPT) + ")(" + names.dump() + "," + std::string(open_channel) + ");";
}

}  // namespace kavesk
