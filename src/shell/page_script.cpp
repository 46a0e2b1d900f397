#include "shell/page_script.hpp"

#include <nlohmann/json.hpp>

namespace kavesk {
namespace {

// Called with the channel names and the page's own names, and the backend's way to open a channel.
constexpr std::string_view SCRIPT = R"JS((names, open) => {
  'use strict';
  const invokeChannel = open(names.invoke);
  if (!invokeChannel || window[names.global]) return;
  const dragChannel = open(names.drag);
  const listeningChannel = open(names.listening);
  const paintedChannel = open(names.painted);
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
    return invokeChannel(message).catch((reason) => { throw asError(reason); });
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

  const listening = () => { listeningChannel(''); };
  const painted = () => { paintedChannel(''); };

  const bridge = Object.create(null);
  Object.defineProperty(bridge, 'invoke', { value: invoke, enumerable: true });
  Object.defineProperty(bridge, 'listen', { value: listen, enumerable: true });
  Object.defineProperty(bridge, 'listening', { value: listening, enumerable: true });
  Object.defineProperty(bridge, 'painted', { value: painted, enumerable: true });
  Object.defineProperty(bridge, names.emit, { value: emit });
  Object.freeze(bridge);
  Object.defineProperty(window, names.global, { value: bridge, writable: false, configurable: false });

  const NO_DRAG = '[data-no-drag], button, a, input, textarea, select, [contenteditable]';
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.closest('[data-drag-region]') || e.target.closest(NO_DRAG)) return;
    e.preventDefault();
    dragChannel('start');
  }, true);
})JS";

std::string_view key(PageChannel channel) {
  switch (channel) {
    case PageChannel::invoke:
      return "invoke";
    case PageChannel::drag:
      return "drag";
    case PageChannel::listening:
      return "listening";
    case PageChannel::painted:
      return "painted";
  }
  return "";
}

}  // namespace

std::string page_script(std::string_view open_channel) {
  nlohmann::json names{{"global", PAGE_GLOBAL}, {"emit", PAGE_EVENT_ENTRY}};
  for (const auto& channel : PAGE_CHANNELS) names[std::string(key(channel.channel))] = channel.name;
  return "(" + std::string(SCRIPT) + ")(" + names.dump() + "," + std::string(open_channel) + ");";
}

}  // namespace kavesk
