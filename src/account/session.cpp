/*
 * Reads and writes the player's signed-in session. It parses the site's session reply, stores the
 * session as JSON text under one credential of the platform's store and reads it back, and works
 * out how many seconds a token has left from its "exp" claim. store_session and
 * load_stored_session share one credential target and the member names token, username and
 * refresh_token, so the writer and the reader must change together. Stored text that is missing,
 * not UTF-8, not JSON or without a required member loads as no session.
 */
#include "account/session.hpp"

#include <array>

#include "account/site_api.hpp"
#include "core/json_record.hpp"
#include "core/text.hpp"

namespace kavesk::account {

Result<LoginUser> LoginUser::read(const nlohmann::json& value) {
  LoginUser out;
  json::RecordReader reader(value, "LoginUser", {"username"});
  reader.required("username", out.username);
  return reader.finish(std::move(out));
}

Result<SessionResponse> SessionResponse::read(const nlohmann::json& value) {
  SessionResponse out;
  json::RecordReader reader(value, "SessionResponse", {"session", "refreshToken", "user"});
  reader.required("session", out.session)
      .optional("refreshToken", out.refreshToken)
      .required("user", out.user);
  return reader.finish(std::move(out));
}

// Moves the reply's fields into the stored shape: the session becomes the token and the user's
// name becomes the username.
AuthSession SessionResponse::to_session() const {
  return AuthSession{session, user.username, refreshToken};
}

Result<Claims> Claims::read(const nlohmann::json& value) {
  Claims out;
  json::RecordReader reader(value, "Claims", {"exp"});
  reader.required("exp", out.exp);
  return reader.finish(out);
}

Result<AuthSession> read_auth_session(const nlohmann::json& value) {
  AuthSession out;
  json::RecordReader reader(value, "AuthSession", {"token", "username", "refresh_token"});
  reader.required("token", out.token)
      .required("username", out.username)
      .optional("refresh_token", out.refresh_token);
  return reader.finish(std::move(out));
}

std::string session_stored_form(const AuthSession& session) {
  // nlohmann's string escaping is the stored one: quote, backslash and control characters escaped
  // (\u00xx in lower case), everything else as its UTF-8 bytes. Only the member order is ours.
  const auto text = [](const std::string& s) { return nlohmann::json(s).dump(); };
  // For example, token "t", username "p" and no refresh token give {"token":"t","username":"p"}.
  // The refresh_token member is left out rather than written as null.
  std::string out = "{\"token\":" + text(session.token) + ",\"username\":" + text(session.username);
  if (session.refresh_token) out += ",\"refresh_token\":" + text(*session.refresh_token);
  out += '}';
  return out;
}

Status store_session(platform::Platform& platform, const AuthSession& session) {
  return platform.write_credential(SESSION_CREDENTIAL_TARGET, session_stored_form(session));
}

void delete_stored_session(platform::Platform& platform) {
  (void)platform.delete_credential(SESSION_CREDENTIAL_TARGET);
}

std::optional<AuthSession> load_stored_session(platform::Platform& platform) {
  auto blob = platform.read_credential(SESSION_CREDENTIAL_TARGET);
  // Each failure (the store cannot be read, nothing is stored, the bytes are not UTF-8) gives none
  // without saying which one it was.
  if (!blob || !*blob || !is_valid_utf8(**blob)) return std::nullopt;
  auto value = parse_json_text(**blob);
  if (!value) return std::nullopt;
  auto session = read_auth_session(*value);
  if (!session) return std::nullopt;
  return std::move(*session);
}

std::optional<std::string> decode_base64url_unpadded(std::string_view text) {
  // Written here because OpenSSL's decoders know only the standard alphabet, want padding and do
  // not refuse set trailing bits, each of which must make a token unreadable.
  static constexpr auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
      t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return t;
  }();
  // One leftover character carries only 6 bits, which is less than a byte, so no valid text has a
  // length of 4k+1.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // bits keeps shifting left and overflows its 32 bits, but nothing is lost: only its low
  // bit_count+8 bits are ever read.
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (const char c : text) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    bit_count += 6;
    // For example "QQ": Q is 16, so after the second Q, bits is 1040 and bit_count is 12. The byte
    // emitted is 1040>>4 = 65, and 4 bits are left over.
    if (bit_count >= 8) {
      bit_count -= 8;
      out += static_cast<char>((bits >> bit_count) & 0xFF);
    }
  }
  // The leftover 0, 2 or 4 bits must be zero. "QR" leaves 1041, whose low 4 bits are 1, so it is
  // refused.
  if ((bits & ((1u << bit_count) - 1)) != 0) return std::nullopt;
  return out;
}

// Decodes the part before the first dot and reads its "exp" claim. A missing dot, bad encoding,
// bad JSON or missing claim all give 0, the same as an expired token. For example, exp 1000 at 940
// seconds gives 60.
std::uint64_t token_seconds_left(std::string_view token, std::chrono::system_clock::time_point now) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return 0;
  const auto claims_text = decode_base64url_unpadded(token.substr(0, dot));
  if (!claims_text) return 0;
  const auto value = parse_json_text(*claims_text);
  if (!value) return 0;
  const auto claims = Claims::read(*value);
  if (!claims) return 0;
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock set before the epoch counts as 0 seconds.
  const std::uint64_t now_seconds = since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
  return claims->exp > now_seconds ? claims->exp - now_seconds : 0;
}

// Uses the system clock; the two-argument form takes a fixed time instead.
std::uint64_t token_seconds_left(std::string_view token) {
  return token_seconds_left(token, std::chrono::system_clock::now());
}

}  // namespace kavesk::account
