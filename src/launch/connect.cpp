/*
 * Settles the session token a launch will use and runs the launch inside one claimed slot.
 * connect_to_server claims the running-launch slot. settle_session then takes the session lock and
 * either keeps the stored token, refreshes it through the site, or drops the session.
 * judge_refresh_reply sorts each refresh reply into four outcomes, and settle_locked decides for
 * each whether the old token may still carry the launch. run_launch_pipeline starts only when
 * settling gives a SessionToken.
 */
#include "launch/connect.hpp"

#include <memory>

#include "account/session.hpp"
#include "account/site_api.hpp"
#include "core/text.hpp"

namespace kavesk::launch {
namespace {

constexpr std::string_view REFRESH_PATH = "/api/game/launcher/refresh";
constexpr std::string_view REFRESH_FAILED_TEXT = "Не удалось обновить сессию. Попробуйте ещё раз.";
constexpr std::string_view REFRESH_ERROR_TEXT = "Не удалось обновить сессию ({}). Попробуйте ещё раз.";
constexpr std::string_view NO_ACCESS_TEXT = "На аккаунте нет допуска к игровому серверу";
constexpr std::string_view CONNECT_FAILED_TEXT = "Не удалось подключиться к серверу. Попробуйте ещё раз.";

struct RefreshedSession {
  AuthSession session;
};
struct SessionExpired {};
struct RefreshRefused {
  std::string text;
};
struct RefreshFailed {
  std::string text;
};
using RefreshOutcome = std::variant<RefreshedSession, SessionExpired, RefreshRefused, RefreshFailed>;

// A session without a refresh token is refreshed whatever its token's remaining lifetime.
bool needs_refresh(const AuthSession& session) {
  return !session.refresh_token || account::token_seconds_left(session.token) < FRESH_TOKEN_SECONDS;
}

RefreshOutcome judge_refresh_reply(const AuthSession& current, const account::SiteReply& reply) {
  if (reply.status == 401) return SessionExpired{};
  if (reply.status == 404) {
    // A 404 means the session is gone only when nothing is left to try: there is no refresh token
    // and the token has expired.
    if (!current.refresh_token && account::token_seconds_left(current.token) == 0) return SessionExpired{};
    return RefreshFailed{std::string(REFRESH_FAILED_TEXT)};
  }
  if (reply.status == 403)
    return RefreshRefused{account::site_error_text(reply.body_or_null(), NO_ACCESS_TEXT)};
  // Any other status that is not accepted counts as a passing failure, so the caller may still
  // fall back to the current token.
  if (!reply.accepted()) return RefreshFailed{std::string(REFRESH_FAILED_TEXT)};
  if (!reply.body) return RefreshFailed{format_text(REFRESH_ERROR_TEXT, {reply.body.error()})};
  auto response = account::SessionResponse::read(*reply.body);
  if (!response) return RefreshFailed{format_text(REFRESH_ERROR_TEXT, {response.error()})};
  // A reply that lacks a refresh token, or whose session has already expired, is not adopted as
  // the new session.
  if (!response->refreshToken || account::token_seconds_left(response->session) == 0) {
    return RefreshFailed{std::string(REFRESH_FAILED_TEXT)};
  }
  return RefreshedSession{response->to_session()};
}

RefreshOutcome request_refresh(const platform::Platform& platform, const AuthSession& current) {
  const auto client = account::build_auth_http_client();
  net::HttpRequest request;
  request.method = "POST";
  // An empty body, announced as such, so the site does not wait for one.
  request.body = std::string();
  request.url = account::auth_address(account::auth_base_url(platform), REFRESH_PATH);
  // With no refresh token, the access token itself is sent as the bearer.
  request.headers = {{"Authorization", "Bearer " + current.refresh_token.value_or(current.token)}};
  auto reply = account::send_to_site(client, std::move(request), REFRESH_ERROR_TEXT);
  if (!reply) return RefreshFailed{reply.error()};
  return judge_refresh_reply(current, *reply);
}

// A token that still has lifetime carries the launch when the refresh did not work out.
SettledSession fall_back(const AuthSession& current, std::string text) {
  // A token with an hour left still launches after a failed refresh. One with zero seconds left
  // turns the failure text into the result.
  if (account::token_seconds_left(current.token) > 0) return SessionToken{current.token};
  return SessionFailure{std::move(text)};
}

// Called with the session lock held.
SettledSession settle_locked(platform::Platform& platform, AppState& state,
                             const LaunchStatusReporter& reporter) {
  auto& stored = state.session_value;
  if (!stored) return NoUsableSession{};
  const AuthSession current = *stored;
  if (!needs_refresh(current)) return SessionToken{current.token};
  reporter.message("Обновление сессии…");
  auto outcome = request_refresh(platform, current);
  if (auto* refreshed = std::get_if<RefreshedSession>(&outcome)) {
    // The new session replaces the one in memory only after it is saved. A failed save keeps the
    // old session, whose token may still launch.
    if (account::store_session(platform, refreshed->session)) {
      stored = refreshed->session;
      return SessionToken{refreshed->session.token};
    }
    return fall_back(current, "Не удалось сохранить сессию. Попробуйте ещё раз.");
  }
  // An expired session is removed from disk and from memory, and the launch then ends as
  // SignInAgain.
  if (std::holds_alternative<SessionExpired>(outcome)) {
    account::delete_stored_session(platform);
    stored.reset();
    return NoUsableSession{};
  }
  // A refusal never falls back, so a token that is still valid is not used when the account has no
  // access.
  if (auto* refused = std::get_if<RefreshRefused>(&outcome)) return SessionFailure{refused->text};
  return fall_back(current, std::get<RefreshFailed>(outcome).text);
}

}  // namespace

SettledSession settle_session(platform::Platform& platform, AppState& state,
                              const LaunchStatusReporter& reporter) {
  std::lock_guard session_lock(state.session_lock);
  return settle_locked(platform, state, reporter);
}

ConnectOutcome connect_to_server(const LaunchServices& services, std::string_view server_address,
                                 const LaunchSteps& steps, std::stop_token shutdown) {
  const auto launch = services.state.active_launch.claim();
  if (!launch) return AlreadyConnecting{};
  // The player's cancel and the launcher's closing end the launch alike.
  const CancelScope cancel{launch->token(), std::move(shutdown)};
  const LaunchStatusReporter reporter(services.events);

  const SettledSession settled = settle_session(services.platform, services.state, reporter);
  // The refresh request can take a while, so the cancel is checked after settling. A cancel during
  // the refresh stops the launch before the pipeline starts.
  if (cancel.cancelled()) return Cancelled{};
  if (std::holds_alternative<NoUsableSession>(settled)) return SignInAgain{};
  if (const auto* failure = std::get_if<SessionFailure>(&settled)) return ConnectFailed{failure->text};

  const auto& token = std::get<SessionToken>(settled).token;
  const std::string address(trim_unicode(server_address));
  const LaunchResult result =
      run_launch_pipeline(services.platform, services.state, address, token, reporter, cancel.token(), steps);
  if (result) return Connected{};
  if (std::holds_alternative<Cancelled>(result.error())) return Cancelled{};
  const auto& failure = std::get<LaunchFailure>(result.error());
  // An internal failure keeps its text from the player, who sees the fixed connect sentence
  // instead.
  return ConnectFailed{failure.shown ? failure.text : std::string(CONNECT_FAILED_TEXT)};
}

}  // namespace kavesk::launch
