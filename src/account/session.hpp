#pragma once
// The signed-in session: the records the site's replies are read into, the entry in the credential
// store that lets a session survive a restart, and how long a token has left.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/result.hpp"
#include "platform/platform.hpp"

namespace kavesk::account {

inline constexpr std::string_view SESSION_CREDENTIAL_TARGET = "KAVESK/launcher-session";

struct LoginUser {
  std::string username;

  static Result<LoginUser> read(const nlohmann::json& value);
};

// The site's reply to a sign-in or a refresh.
struct SessionResponse {
  std::string session;
  std::optional<std::string> refreshToken;
  LoginUser user;

  static Result<SessionResponse> read(const nlohmann::json& value);
  AuthSession to_session() const;
};

// The part of a token the launcher reads: its expiry, in seconds since 1970.
struct Claims {
  std::uint64_t exp = 0;

  static Result<Claims> read(const nlohmann::json& value);
};

Result<AuthSession> read_auth_session(const nlohmann::json& value);

// Compact JSON with the members in the order token, username, refresh_token (left out when none);
// the one JSON the launcher writes with unsorted keys, kept so for the entries already stored.
std::string session_stored_form(const AuthSession& session);

// Replaces the stored entry; on failure the entry stays as it was.
Status store_session(platform::Platform& platform, const AuthSession& session);
// Removes the entry; a missing entry or a failure is ignored.
void delete_stored_session(platform::Platform& platform);
// The session kept by an earlier run, read once at start. Anything unreadable means no session, and
// the entry is left for the next sign-in to overwrite.
std::optional<AuthSession> load_stored_session(platform::Platform& platform);

// Seconds until the token's expiry; 0 when it has passed or cannot be read.
std::uint64_t token_seconds_left(std::string_view token);
std::uint64_t token_seconds_left(std::string_view token, std::chrono::system_clock::time_point now);

// Strict URL-safe base64 without padding: '=' , a character outside the alphabet or set trailing
// bits make it fail.
std::optional<std::string> decode_base64url_unpadded(std::string_view text);

}  // namespace kavesk::account
