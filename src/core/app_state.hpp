#pragma once
// The one shared state of the running launcher, and the settings record it holds.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/locked.hpp"

namespace kavesk {

// The player's settings, mirrored in config.json.
struct LauncherSettings {
  std::vector<std::filesystem::path> gameDirs;     // most recent first
  std::optional<std::filesystem::path> clientDir;  // none: the default client folder
  std::optional<std::string> graphicsApi;          // "dx12" or "vulkan"
  std::uint64_t clientBuild = 0;                   // 0: unknown
  bool clearCacheOnLaunch = true;
  bool devMode = true;  // start the client with the publisher's launcher bypassed
  bool developerMode = false;

  bool operator==(const LauncherSettings&) const = default;
};

// The signed-in session.
struct AuthSession {
  std::string token;
  std::string username;
  std::optional<std::string> refresh_token;

  bool operator==(const AuthSession&) const = default;
};

struct AppState {
  explicit AppState(LauncherSettings s = {}, std::optional<AuthSession> stored = std::nullopt)
      : settings(std::move(s)), session_value(std::move(stored)) {}

  Locked<LauncherSettings> settings;
  // The site's session cookie pair kept after an account was created.
  Locked<std::optional<std::string>> registration_cookie;
  // The session: holders may keep `session_lock` across a network call (sign-in, a launch's refresh).
  CountedMutex session_lock;
  std::optional<AuthSession> session_value;  // only under session_lock
  // The cancel of the running launch.
  CancelSlot active_launch;
};

}  // namespace kavesk
