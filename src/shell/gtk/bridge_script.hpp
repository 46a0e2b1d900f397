#pragma once
// The script every page of the main view gets before its own scripts run: window.__KAVESK__ with
// invoke, listen, listening (the page's listeners are in place: held events may come) and painted
// (the page's first screen is drawn: the window may show), and the start of a window drag from the
// page's drag region. User scripts are not under the page's content policy.

#include <string_view>

namespace kavesk::gtk {

inline constexpr std::string_view INVOKE_CHANNEL = "kaveskInvoke";
inline constexpr std::string_view DRAG_CHANNEL = "kaveskDrag";
inline constexpr std::string_view LISTENING_CHANNEL = "kaveskListening";
inline constexpr std::string_view PAINTED_CHANNEL = "kaveskPainted";

inline constexpr std::string_view BRIDGE_SCRIPT = R"JS((() => {
  'use strict';
  const channels = window.webkit && window.webkit.messageHandlers;
  if (!channels || !channels.kaveskInvoke || window.__KAVESK__) return;
  const invokeChannel = channels.kaveskInvoke;
  const dragChannel = channels.kaveskDrag;
  const listeningChannel = channels.kaveskListening;
  const paintedChannel = channels.kaveskPainted;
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
    return invokeChannel.postMessage(message).catch((reason) => { throw asError(reason); });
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

  const listening = () => { listeningChannel.postMessage(''); };
  const painted = () => { paintedChannel.postMessage(''); };

  const bridge = Object.create(null);
  Object.defineProperty(bridge, 'invoke', { value: invoke, enumerable: true });
  Object.defineProperty(bridge, 'listen', { value: listen, enumerable: true });
  Object.defineProperty(bridge, 'listening', { value: listening, enumerable: true });
  Object.defineProperty(bridge, 'painted', { value: painted, enumerable: true });
  Object.defineProperty(bridge, '__emit', { value: emit });
  Object.freeze(bridge);
  Object.defineProperty(window, '__KAVESK__', { value: bridge, writable: false, configurable: false });

  const NO_DRAG = '[data-no-drag], button, a, input, textarea, select, [contenteditable]';
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.closest('[data-drag-region]') || e.target.closest(NO_DRAG)) return;
    e.preventDefault();
    dragChannel.postMessage('start');
  }, true);
})();)JS";

}  // namespace kavesk::gtk
