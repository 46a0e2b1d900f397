// The commands the dispatcher answers before it returns: links, the window buttons, the installer's
// invite code, and the two cancel signals.

#include "account/captcha.hpp"
#include "commands/captcha_views.hpp"
#include "commands/command.hpp"
#include "commands/dispatch.hpp"
#include "core/text.hpp"

namespace kavesk::commands {
namespace {

CallResult open_url(Call& call) {
  auto url = call.args().string("url");
  if (!url) return std::unexpected(url.error());
  // Only web addresses go to the desktop; anything else (a file, another scheme) is dropped quietly.
  // The desktop's handler may take its time (a browser that starts): it is waited for on a task of
  // its own, never where the page's calls are answered.
  if (url->starts_with("https://") || url->starts_with("http://")) {
    call.app.tasks.spawn([&platform = call.app.platform, url = *url](std::stop_token) {
      (void)platform.open_with_desktop(url);
    });
  }
  return Json(nullptr);
}

CallResult window_close(Call& call) {
  if (call.app.shell.has_main_window()) call.app.shell.close_main_window();
  return Json(nullptr);
}

CallResult window_minimize(Call& call) {
  if (call.app.shell.has_main_window()) call.app.shell.minimize_main_window();
  return Json(nullptr);
}

// The installer's file name carries the invite code: KAVESK-Setup-CODE.exe, perhaps with white space
// and a copy number a browser added to a repeated download ("KAVESK-Setup-CODE (2).exe"). Matched by
// hand in one pass: the value comes from the registry, written by another program, and a regular
// expression engine that backtracks recursively runs out of stack on a long run of spaces.
std::optional<std::string> invite_code_in_installer_name(std::string_view name) {
  constexpr std::string_view prefix = "KAVESK-Setup-";
  if (!starts_with_ascii_ci(name, prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  const auto is_code_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t pos = 0;
  while (pos < name.size() && is_code_char(name[pos])) ++pos;
  if (pos < 3 || pos > 32) return std::nullopt;
  const std::string code(name.substr(0, pos));
  while (pos < name.size() && std::string_view(" \t\n\v\f\r").find(name[pos]) != std::string_view::npos)
    ++pos;
  if (pos < name.size() && name[pos] == '(') {
    std::size_t digits = pos + 1;
    while (digits < name.size() && is_digit(name[digits])) ++digits;
    if (digits > pos + 1 && digits < name.size() && name[digits] == ')') pos = digits + 1;
  }
  if (!iequals_ascii(name.substr(pos), ".exe")) return std::nullopt;
  return code;
}

CallResult auth_invite_code(Call& call) {
  const auto value = call.app.platform.read_registry_string("Software\\KAVESK", "InviteInstaller");
  if (!value) return Json(nullptr);
  const auto code = invite_code_in_installer_name(trim_unicode(*value));
  if (!code) return Json(nullptr);
  return Json(*code);
}

CallResult game_pause_download(Call& call) {
  call.app.game_download_slot.cancel();
  return ok_reply();
}

CallResult launch_cancel(Call& call) {
  return Json{{"ok", call.app.state.active_launch.cancel()}};
}

void cancel_captcha(App& app) {
  app.captcha.player_cancel.cancel();
  ShellCaptchaViews views(app.shell);
  account::close_captcha_windows(app.captcha, views);
}

CallResult auth_captcha_cancel(Call& call) {
  cancel_captcha(call.app);
  return Json(nullptr);
}

constexpr Command commands[] = {
    {"open_url", Runs::inline_call, open_url},
    {"window_close", Runs::inline_call, window_close},
    {"window_minimize", Runs::inline_call, window_minimize},
    {"auth_invite_code", Runs::inline_call, auth_invite_code},
    {"game_pause_download", Runs::inline_call, game_pause_download},
    {"launch_cancel", Runs::inline_call, launch_cancel},
    {"auth_captcha_cancel", Runs::inline_call, auth_captcha_cancel},
};

}  // namespace

void page_ended(App& app) {
  cancel_captcha(app);
}

std::span<const Command> shell_commands() {
  return commands;
}

}  // namespace kavesk::commands
