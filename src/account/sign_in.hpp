#pragma once
// The account screen's sign-in, sign-out and "send the confirmation mail again".

#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/result.hpp"
#include "platform/platform.hpp"

namespace kavesk::account {

// The page's sign-in form; both texts go to the site exactly as typed.
struct LoginInput {
  std::string login;
  std::string password;

  static Result<LoginInput> read(const nlohmann::json& value);
};

// Signs in and keeps the session in memory and in the credential store. Gives the account name.
// The session lock is held over the whole request, so a second sign-in, a sign-out, the state
// snapshot and a launch's refresh wait for it.
Result<std::string> sign_in(platform::Platform& platform, AppState& state, const LoginInput& input,
                            std::stop_token cancel = {});

// Forgets the session; cannot fail.
void sign_out(platform::Platform& platform, AppState& state);

// Asks the site to send the e-mail confirmation again, with the cookie kept after a registration.
Status resend_verification(const platform::Platform& platform, const AppState& state,
                           std::stop_token cancel = {});

}  // namespace kavesk::account
