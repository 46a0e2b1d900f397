/** Every event the native side sends, by name (src/core/events.hpp holds the same list). */
export const EVENTS = {
  captchaPassed: "auth:captcha-passed",
  gameDownloadProgress: "game:download:progress",
  clientDownloadProgress: "redm:download:progress",
  clientMoveProgress: "client:move:progress",
  launchStatus: "launch:status",
  updateAvailable: "update:available",
  updateProgress: "update:progress",
  updateReady: "update:ready",
  updateError: "update:error",
  workEnded: "work:ended",
} as const;

export type EventName = (typeof EVENTS)[keyof typeof EVENTS];
