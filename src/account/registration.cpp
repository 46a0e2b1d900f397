/*
 * Carries out an account registration against the site: it reads the site's settings, runs the
 * captcha when the site asks for one, posts the new account, keeps the session cookie from the
 * reply and then, when a promo code was typed, binds it with that cookie. register_account drives
 * these steps in this order, and every request it makes carries the caller's stop token. Site and
 * network failures become refusal texts for the page, and a closed or cancelled captcha becomes
 * Cancelled. A promo code that fails to bind never undoes the registration; it only changes the
 * sentence the player sees.
 */
#include "account/registration.hpp"

#include "account/site_api.hpp"
#include "core/json_record.hpp"
#include "core/text.hpp"

namespace kavesk::account {
namespace {

// The "=" is part of the match, so a cookie whose name only begins with kavesk.sid (say
// "kavesk.sidX=1") is not taken.
constexpr std::string_view COOKIE_NAME_PREFIX = "kavesk.sid=";

struct SiteSettings {
  bool open = false;
  bool captcha = false;
};

// Only a real JSON true opens registration; a captcha is wanted only with a non-empty site key.
SiteSettings read_site_settings(const Json& reply) {
  // Starts closed and without a captcha, which is all a reply that is not an object gives. For
  // example {"registrationEnabled":"true"} holds a string, so registration stays closed.
  SiteSettings settings;
  if (!reply.is_object()) return settings;
  const auto enabled = reply.find("registrationEnabled");
  settings.open = enabled != reply.end() && enabled->is_boolean() && enabled->get<bool>();
  const auto key = reply.find("captchaSiteKey");
  settings.captcha = key != reply.end() && key->is_string() && !key->get<std::string>().empty();
  return settings;
}

// Three failures are told apart in order: no reply at all, a status the site did not accept (its
// code goes into the text), then a body that could not be read as JSON. Only after all three
// checks are the settings read.
Result<SiteSettings> fetch_site_settings(std::string_view base, std::stop_token cancel) {
  const auto client = build_auth_http_client();
  net::HttpRequest request;
  request.url = auth_address(base, "/api/auth/config");
  request.cancel = std::move(cancel);
  auto reply = send_to_site(client, std::move(request), "Сайт недоступен: {}");
  if (!reply) return fail(reply.error());
  if (!reply->accepted()) {
    return fail(format_text("Сайт недоступен (код {}). Попробуйте позже.", {std::to_string(reply->status)}));
  }
  if (!reply->body) return fail(reply->body.error());
  return read_site_settings(*reply->body);
}

// Only printable ASCII and tab pass. One byte outside that range, such as a CR or any UTF-8 byte
// above 126, rejects the whole header value.
bool is_cookie_text(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  return true;
}

struct CreatedAccount {
  std::optional<std::string> cookie;
};

Result<CreatedAccount> create_account(std::string_view base, const RegisterInput& input,
                                      const std::optional<std::string>& captcha_token,
                                      std::stop_token cancel) {
  const auto client = build_auth_http_client();
  // The captcha token is a JSON null when the site asked for no captcha. Login and email are
  // trimmed, but the password is sent exactly as typed.
  const Json body{{"captchaToken", captcha_token ? Json(*captcha_token) : Json(nullptr)},
                  {"email", std::string(trim_unicode(input.email))},
                  {"login", std::string(trim_unicode(input.login))},
                  {"password", input.password}};
  auto request = json_post(auth_address(base, "/api/auth/register"), body);
  request.cancel = std::move(cancel);
  auto reply = send_to_site(client, std::move(request), "Сайт недоступен: {}");
  if (!reply) return fail(reply.error());
  // The cookie is taken before the status check, but on a refusal it is dropped along with the
  // reply.
  auto cookie = site_cookie_from(reply->headers_named("Set-Cookie"));
  if (!reply->accepted()) return fail(site_error_text(reply->body_or_null(), "Не удалось создать аккаунт"));
  return CreatedAccount{std::move(cookie)};
}

// shown_code is the code as the site spelled it back, or else as the player typed it.
std::string promo_bound_text(std::string_view shown_code) {
  return format_text("Промокод {} привязан. Стартовый набор получишь в игре, когда выберешь персонажа.",
                     {shown_code});
}

// The site's host name closes the sentence, so the player knows where to enter the code by hand.
std::string promo_failed_text(std::string_view code, std::string_view reason) {
  return format_text("Промокод {} не привязался: {}. Введите его на сайте ", {code, reason}) +
         site_host_name() + " в личном кабинете.";
}

// Gives none unless value is an object and the member is a string; a number, null or nested object
// all count as absent.
std::optional<std::string> text_member(const Json& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The site's verdict on a code it accepted the request for: the success text, or the reason.
Result<std::string> read_promo_verdict(const Json& reply, const std::string& code) {
  // For example, a reply without "code" shows the code as the player typed it.
  const std::string shown = text_member(reply, "code").value_or(code);
  const auto status = text_member(reply, "status");
  // Only these three statuses count as bound. A status that is missing, not a string or any other
  // word falls through to the generic reason; an empty optional compares unequal to every string.
  if (status == "bound" || status == "already" || status == "replaced") return promo_bound_text(shown);
  if (status == "conflict") {
    // The author's code is read from inside a nested "authorCode" object. When that is absent, not
    // an object or has no string member, the text names "другой код" instead.
    const auto author =
        reply.contains("authorCode") ? text_member(reply["authorCode"], "authorCode") : std::nullopt;
    return fail(format_text("к аккаунту уже привязан код {}", {author.value_or("другой код")}));
  }
  return fail("сайт не принял код");
}

Result<std::string> use_promo_code(std::string_view base, const std::optional<std::string>& cookie,
                                   const std::string& code, std::stop_token cancel) {
  // Without the session cookie the site cannot tell which account the code is for, so no request
  // is sent.
  if (!cookie) return fail("сайт не вернул сессию");
  auto address = promo_address(base, code);
  if (!address) return fail(address.error());
  const auto client = build_auth_http_client();
  auto request = json_post(std::move(*address), Json{{"replace", false}});
  // The request carries the cookie and a JSON body; the cookie alone identifies the new account.
  request.headers.emplace_back("Cookie", *cookie);
  request.cancel = std::move(cancel);
  // The texts here start in lower case because they become the reason inside promo_failed_text's
  // sentence.
  auto reply = send_to_site(client, std::move(request), "сайт недоступен: {}");
  if (!reply) return fail(reply.error());
  const Json value = reply->body_or_null();
  if (!reply->accepted()) return fail(site_error_text(value, "сайт не принял код"));
  return read_promo_verdict(value, code);
}

}  // namespace

Result<RegisterInput> RegisterInput::read(const nlohmann::json& value) {
  RegisterInput out;
  json::RecordReader reader(value, "RegisterInput", {"login", "email", "password", "promo"});
  reader.required("login", out.login)
      .required("email", out.email)
      .required("password", out.password)
      .optional("promo", out.promo);
  return reader.finish(std::move(out));
}

// For example "kavesk.sid=abc; Path=/; HttpOnly" gives "kavesk.sid=abc": the cut at the first ';'
// drops the attributes, and the pair is trimmed before matching. A value holding a non-printable
// byte is skipped whole.
std::optional<std::string> site_cookie_from(const std::vector<std::string>& set_cookie_values) {
  for (const std::string& value : set_cookie_values) {
    if (!is_cookie_text(value)) continue;
    std::string_view pair(value);
    pair = pair.substr(0, pair.find(';'));
    pair = trim_ascii(pair);
    if (pair.size() >= COOKIE_NAME_PREFIX.size() && pair.starts_with(COOKIE_NAME_PREFIX))
      return std::string(pair);
  }
  return std::nullopt;
}

PromoOutcome bind_promo(std::string_view base, const std::optional<std::string>& cookie,
                        const std::string& code, std::stop_token cancel) {
  auto bound = use_promo_code(base, cookie, code, std::move(cancel));
  // The failure text is the full sentence with the reason inside, so the page can show it as it
  // is.
  if (!bound) return PromoOutcome{false, promo_failed_text(code, bound.error())};
  return PromoOutcome{true, std::move(*bound)};
}

Result<RegistrationOutcome> register_account(const RegistrationServices& services, const RegisterInput& input,
                                             const Rect& captcha_rect, std::stop_token stop) {
  auto& captcha = services.captcha.state;
  auto& platform = services.captcha.platform;
  // A captcha still waiting from an earlier registration is ended and its views closed first.
  // Renewing afterwards means a cancel from that earlier attempt cannot end this one.
  close_captcha_windows(captcha, services.captcha.views);
  captcha.player_cancel.renew();
  const std::string base = auth_base_url(platform);

  auto settings = fetch_site_settings(base, stop);
  if (!settings) return RegistrationRefused{settings.error()};
  if (!settings->open) return RegistrationRefused{"Регистрация сейчас недоступна. Попробуйте позже."};

  std::optional<std::string> captcha_token;
  if (settings->captcha) {
    auto token = run_captcha(services.captcha, base, captcha_rect, stop);
    // A cancelled captcha is a successful Cancelled result. Only a captcha that could not be shown
    // fails the call itself.
    if (!token && is_cancelled(token.error())) return Cancelled{};
    if (!token) return fail(std::get<std::string>(token.error()));
    captcha_token = std::move(*token);
  }
  // This check also runs when no captcha was needed, so a cancel that arrived during the settings
  // request stops the account from being created. captcha_passed is sent even when no captcha ran.
  if (captcha.player_cancel.cancelled()) return Cancelled{};
  services.events.emit(events::captcha_passed, nullptr);

  auto created = create_account(base, input, captcha_token, stop);
  if (!created) return RegistrationRefused{created.error()};
  // The new cookie replaces the old one even when the site sent none: an old cookie belongs to an
  // account the player has just moved on from.
  services.state.registration_cookie.set(created->cookie);
  (void)platform.delete_registry_value("Software\\KAVESK", "InviteInstaller");

  // A code made only of spaces counts as none, and then no promo outcome is given.
  const std::string promo(trim_unicode(input.promo.value_or("")));
  if (promo.empty()) return Registered{};
  // The cookie just returned is used, even when it is none; bind_promo then reports that the site
  // gave no session.
  return Registered{bind_promo(base, created->cookie, promo, stop)};
}

}  // namespace kavesk::account
