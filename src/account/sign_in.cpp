/*
 * Signs the player in through the site's launcher login endpoint, keeps the session it returns in
 * the credential store and in the shared state, forgets it again on sign-out, and asks the site to
 * resend the verification mail. request_session builds a fresh account client for each attempt and
 * turns the site's reply into an AuthSession. sign_in and sign_out both hold state.session_lock,
 * so the stored entry and the session in memory change together. resend_verification reads only
 * the cookie kept after a registration and never touches the session.
 */
#include "account/sign_in.hpp"

#include <mutex>

#include "account/session.hpp"
#include "account/site_api.hpp"
#include "core/json_record.hpp"
#include "core/text.hpp"

namespace kavesk::account {
namespace {

std::string go_to_site_text() {
  return "Войдите на сайте " + site_host_name() + " и отправьте письмо из личного кабинета.";
}

std::string cannot_send_from_here_text() {
  return "Не получилось отправить письмо отсюда. Войдите на сайте " + site_host_name() +
         " и отправьте его из личного кабинета.";
}

// Failures are checked in this order: no reply at all, then a body that broke off or is not JSON,
// then a status outside 200–299 (the site's /error/message text, else the fallback), then a body
// that does not read as a SessionResponse. A refused reply with an unreadable body therefore
// reports the read error, not the site's message.
Result<AuthSession> request_session(const platform::Platform& platform, const LoginInput& input,
                                    std::stop_token cancel) {
  const auto client = build_auth_http_client();
  auto request =
      json_post(auth_address(auth_base_url(platform), "/api/game/launcher/login"),
                Json{{"login", input.login}, {"password", input.password}, {"supportsRefresh", true}});
  request.cancel = std::move(cancel);
  auto reply = send_to_site(client, std::move(request), "Сервис авторизации недоступен: {}");
  if (!reply) return fail(reply.error());
  if (!reply->body) return fail(reply->body.error());
  if (!reply->accepted()) return fail(site_error_text(*reply->body, "Не удалось войти в аккаунт"));
  auto response = SessionResponse::read(*reply->body);
  if (!response) return fail(response.error());
  return response->to_session();
}

}  // namespace

// Only login and password are named to the reader, and both are required; whatever the reader
// collected is returned by finish.
Result<LoginInput> LoginInput::read(const nlohmann::json& value) {
  LoginInput out;
  json::RecordReader reader(value, "LoginInput", {"login", "password"});
  reader.required("login", out.login).required("password", out.password);
  return reader.finish(std::move(out));
}

Result<std::string> sign_in(platform::Platform& platform, AppState& state, const LoginInput& input,
                            std::stop_token cancel) {
  std::lock_guard session_lock(state.session_lock);
  auto session = request_session(platform, input, std::move(cancel));
  if (!session) return fail(session.error());
  // The store first: when it refuses, the player keeps the session they had, in memory and on disk.
  if (auto stored = store_session(platform, *session); !stored) return fail(stored.error());
  // The name is copied out before the session is moved into the state, because the moved-from
  // session can no longer be relied on.
  std::string username = session->username;
  state.session_value = std::move(*session);
  // Signing in ends the window in which the registration's cookie may ask for a mail.
  state.registration_cookie.set(std::nullopt);
  return username;
}

void sign_out(platform::Platform& platform, AppState& state) {
  std::lock_guard session_lock(state.session_lock);
  // The stored entry goes before the one in memory, and since deletion ignores its own failures,
  // the session in memory is always cleared.
  delete_stored_session(platform);
  state.session_value.reset();
}

Status resend_verification(const platform::Platform& platform, const AppState& state,
                           std::stop_token cancel) {
  // A copy is taken so the request runs on its own value. With no cookie the player is sent to the
  // site and no request is made.
  const auto cookie = state.registration_cookie.copy();
  if (!cookie) return fail(go_to_site_text());
  const auto client = build_auth_http_client();
  net::HttpRequest request;
  request.method = "POST";
  request.url = auth_address(auth_base_url(platform), "/api/auth/verify-email/request");
  request.headers = {{"Cookie", *cookie}};
  request.body = std::string();  // no body, but a Content-Length of 0 so the server does not wait for one
  request.cancel = std::move(cancel);
  auto reply = send_to_site(client, std::move(request), "Сайт недоступен: {}");
  if (!reply) return fail(reply.error());
  // Any 2xx reply counts as sent, and its body is not looked at.
  if (reply->accepted()) return {};
  // A 401 gets its own text that sends the player to the site. Other refusals use the site's
  // message, and an unreadable body counts as null so the fallback text applies.
  if (reply->status == 401) return fail(cannot_send_from_here_text());
  return fail(site_error_text(reply->body_or_null(), "Не удалось отправить письмо"));
}

}  // namespace kavesk::account
