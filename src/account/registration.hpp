#pragma once
// Creating an account from the launcher: the site's registration settings, the captcha, the
// registration itself, the cookie kept for the confirmation mail, and the promo code.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/captcha.hpp"
#include "core/app_state.hpp"
#include "core/cancel.hpp"
#include "core/events.hpp"
#include "core/result.hpp"

namespace kavesk::account {

struct RegisterInput {
  std::string login;     // sent trimmed
  std::string email;     // sent trimmed
  std::string password;  // sent exactly as typed
  std::optional<std::string> promo;

  static Result<RegisterInput> read(const nlohmann::json& value);
};

// What became of the promo code: the sentence for the player, and whether it was bound.
struct PromoOutcome {
  bool ok = false;
  std::string text;
};

struct Registered {
  std::optional<PromoOutcome> promo;  // none when no code was typed
};
struct RegistrationRefused {
  std::string text;
};
using RegistrationOutcome = std::variant<Registered, Cancelled, RegistrationRefused>;

// What a registration works with.
struct RegistrationServices {
  AppState& state;
  CaptchaServices captcha;
  EventSink& events;
};

// The whole registration. A failure text (the captcha could not be shown) fails the call; every
// other failure is a refusal the page shows.
Result<RegistrationOutcome> register_account(const RegistrationServices& services, const RegisterInput& input,
                                             const Rect& captcha_rect, std::stop_token stop = {});

// The site's session cookie pair among the reply's Set-Cookie values, in order; none when no value
// holds one.
std::optional<std::string> site_cookie_from(const std::vector<std::string>& set_cookie_values);

// Binds a promo code to the account just created, with the cookie that registration gave.
PromoOutcome bind_promo(std::string_view base, const std::optional<std::string>& cookie,
                        const std::string& code, std::stop_token cancel = {});

}  // namespace kavesk::account
