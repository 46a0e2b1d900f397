// The account screen's commands: sign-in, sign-out, the confirmation mail, registration.

#include "account/registration.hpp"
#include "account/sign_in.hpp"
#include "commands/captcha_views.hpp"
#include "commands/command.hpp"

namespace kavesk::commands {
namespace {

CallResult auth_login(Call& call) {
  // A malformed argument fails the call itself. A refused sign-in instead returns a reply built by
  // error_reply.
  auto input = call.args().record<account::LoginInput>("input");
  if (!input) return std::unexpected(input.error());
  auto username = account::sign_in(call.app.platform, call.app.state, *input, call.stop);
  if (!username) return error_reply(username.error());
  return ok_reply(Json{{"username", *username}});
}

CallResult auth_logout(Call& call) {
  account::sign_out(call.app.platform, call.app.state);
  return ok_reply();
}

CallResult auth_resend_verification(Call& call) {
  if (auto sent = account::resend_verification(call.app.platform, call.app.state, call.stop); !sent)
    return error_reply(sent.error());
  return ok_reply();
}

// A missing promo outcome becomes JSON null.
Json promo_reply(const std::optional<account::PromoOutcome>& promo) {
  if (!promo) return Json(nullptr);
  return Json{{"ok", promo->ok}, {"text", promo->text}};
}

Json registration_reply(const account::RegistrationOutcome& outcome) {
  if (const auto* created = std::get_if<account::Registered>(&outcome)) {
    return ok_reply(Json{{"promo", promo_reply(created->promo)}});
  }
  // A cancelled registration is neither success nor an error reply; the page gets cancelled set to
  // true.
  if (std::holds_alternative<Cancelled>(outcome)) return Json{{"cancelled", true}, {"ok", false}};
  // Any outcome other than Registered or Cancelled is read as RegistrationRefused.
  return error_reply(std::get<account::RegistrationRefused>(outcome).text);
}

CallResult auth_register(Call& call) {
  const Args args = call.args();
  auto input = args.record<account::RegisterInput>("input");
  if (!input) return std::unexpected(input.error());
  // Both arguments are checked before any captcha view can be shown.
  auto rect = args.record<account::Rect>("captchaRect");
  if (!rect) return std::unexpected(rect.error());
  // views lives on this stack frame and is used through services while register_account runs.
  ShellCaptchaViews views(call.app.shell);
  const account::RegistrationServices services{
      call.app.state, {call.app.captcha, views, call.app.platform}, call.app.shell};
  auto outcome = account::register_account(services, *input, *rect, call.stop);
  if (!outcome) return std::unexpected(outcome.error());
  return registration_reply(*outcome);
}

// All four commands run as tasks.
constexpr Command commands[] = {
    {"auth_login", Runs::task, auth_login},
    {"auth_logout", Runs::task, auth_logout},
    {"auth_resend_verification", Runs::task, auth_resend_verification},
    {"auth_register", Runs::task, auth_register},
};

}  // namespace

std::span<const Command> account_commands() {
  return commands;
}

}  // namespace kavesk::commands
