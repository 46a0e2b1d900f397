#include "launch/connect.hpp"

#include <memory>

#include "account/session.hpp"
#include "account/site_api.hpp"
#include "commands/glue.hpp"
#include "core/text.hpp"

namespace kavesk::launch {
namespace {

using Json = nlohmann::json;

constexpr std::string_view REFRESH_PATH = "/api/game/launcher/refresh";
constexpr std::string_view SESSION_EXPIRED_TEXT = "Сессия истекла. Войдите снова.";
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

bool needs_refresh(const AuthSession& session) {
  return !session.refresh_token || account::token_seconds_left(session.token) < FRESH_TOKEN_SECONDS;
}

RefreshOutcome judge_refresh_reply(const AuthSession& current, const account::SiteReply& reply) {
  if (reply.status == 401) return SessionExpired{};
  if (reply.status == 404) {
    if (!current.refresh_token && account::token_seconds_left(current.token) == 0) return SessionExpired{};
    return RefreshFailed{std::string(REFRESH_FAILED_TEXT)};
  }
  if (reply.status == 403)
    return RefreshRefused{account::site_error_text(reply.body_or_null(), NO_ACCESS_TEXT)};
  if (!reply.accepted()) return RefreshFailed{std::string(REFRESH_FAILED_TEXT)};
  if (!reply.body) return RefreshFailed{format_text(REFRESH_ERROR_TEXT, {reply.body.error()})};
  auto response = account::SessionResponse::read(*reply.body);
  if (!response) return RefreshFailed{format_text(REFRESH_ERROR_TEXT, {response.error()})};
  if (!response->refreshToken || account::token_seconds_left(response->session) == 0) {
    return RefreshFailed{std::string(REFRESH_FAILED_TEXT)};
  }
  return RefreshedSession{response->to_session()};
}

RefreshOutcome request_refresh(App& app, const AuthSession& current) {
  auto client = account::build_auth_http_client();
  if (!client) return RefreshFailed{client.error()};
  net::HttpRequest request;
  request.method = "POST";
  // An empty body, announced as such, so the site does not wait for one.
  request.body = std::string();
  request.url = account::auth_address(account::auth_base_url(app.platform), REFRESH_PATH);
  request.headers = {{"Authorization", "Bearer " + current.refresh_token.value_or(current.token)}};
  auto reply = account::send_to_site(*client, std::move(request), REFRESH_ERROR_TEXT);
  if (!reply) return RefreshFailed{reply.error()};
  return judge_refresh_reply(current, *reply);
}

// A token that still has lifetime carries the launch when the refresh did not work out.
SettledSession fall_back(const AuthSession& current, std::string text) {
  if (account::token_seconds_left(current.token) > 0) return SessionToken{current.token};
  return SessionFailure{std::move(text)};
}

// Called with the session lock held.
SettledSession settle_locked(App& app, const LaunchStatusReporter& reporter) {
  auto& stored = app.state.session_value;
  if (!stored) return NoUsableSession{};
  const AuthSession current = *stored;
  if (!needs_refresh(current)) return SessionToken{current.token};
  reporter.message("Обновление сессии…");
  auto outcome = request_refresh(app, current);
  if (auto* refreshed = std::get_if<RefreshedSession>(&outcome)) {
    if (account::store_session(app.platform, refreshed->session)) {
      stored = refreshed->session;
      return SessionToken{refreshed->session.token};
    }
    return fall_back(current, "Не удалось сохранить сессию. Попробуйте ещё раз.");
  }
  if (std::holds_alternative<SessionExpired>(outcome)) {
    account::delete_stored_session(app.platform);
    stored.reset();
    return NoUsableSession{};
  }
  if (auto* refused = std::get_if<RefreshRefused>(&outcome)) return SessionFailure{refused->text};
  return fall_back(current, std::get<RefreshFailed>(outcome).text);
}

Json cancelled_reply() {
  return Json{{"ok", false}, {"cancelled", true}};
}

}  // namespace

ActiveLaunchGuard::~ActiveLaunchGuard() {
  commands::release_active_launch(state_);
}

SettledSession settle_session(App& app, const LaunchStatusReporter& reporter) {
  std::lock_guard session_lock(app.state.session_lock);
  return settle_locked(app, reporter);
}

Json connect_to_server(App& app, std::string_view server_address, const LaunchSteps& steps) {
  auto watch = std::make_shared<CancelWatch>();
  const bool taken = app.state.active_launch.with([&](std::shared_ptr<CancelWatch>& slot) {
    if (slot) return false;
    slot = watch;
    return true;
  });
  if (!taken) return commands::error_reply("Подключение уже выполняется…");
  const ActiveLaunchGuard guard(app.state);
  const LaunchStatusReporter reporter(app.shell);

  const SettledSession settled = settle_session(app, reporter);
  if (watch->cancelled()) return cancelled_reply();
  if (std::holds_alternative<NoUsableSession>(settled)) {
    Json reply = commands::error_reply(SESSION_EXPIRED_TEXT);
    reply["reauthenticate"] = true;
    return reply;
  }
  if (const auto* failure = std::get_if<SessionFailure>(&settled))
    return commands::error_reply(failure->text);

  const auto& token = std::get<SessionToken>(settled).token;
  const std::string address(trim_unicode(server_address));
  const LaunchResult result = run_launch_pipeline(app, address, token, reporter, watch->token(), steps);
  if (!result) {
    return commands::error_reply(result.error().shown ? std::string_view(result.error().text)
                                                      : CONNECT_FAILED_TEXT);
  }
  if (*result == LaunchEnd::cancelled) return cancelled_reply();
  app.shell.minimize_to_tray();
  return commands::ok_reply();
}

}  // namespace kavesk::launch
