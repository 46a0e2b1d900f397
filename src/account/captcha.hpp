#pragma once
// The captcha window shown during a registration: a child web view over the launcher's page that
// shows the site's captcha and reports its outcome by navigating to one of two addresses.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/app.hpp"
#include "core/result.hpp"

namespace kavesk::account {

// Where the page wants the captcha, in logical pixels of the main window's client area.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  static Result<Rect> read(const nlohmann::json& value);
};

// The view's rectangle: a width or height that is not above 1 becomes 1, so the view always exists.
LogicalRect captcha_view_rect(const Rect& rect);

// Hands the outcome to the registration waiting on the captcha, if one waits.
void resolve_pending_captcha(App& app, std::optional<std::string> token);

// Ends a captcha that is waiting (as cancelled) and closes every captcha view.
void close_captcha_windows(App& app);

// Decides one navigation inside the captcha view: true lets it happen. The done and cancel
// addresses on the captcha's own site end the captcha; other sites go to the desktop's browser
// when the player started the navigation.
bool on_captcha_navigation(App& app, const std::optional<std::string>& captcha_host,
                           const std::string& address, bool by_player);

// The value of the first "token" pair of a form-encoded fragment, or "" when there is none.
std::string captcha_token_from_fragment(std::string_view fragment);

// Shows the captcha and waits for it. Gives the token, or none when the captcha was closed,
// cancelled or gave no token; a failure to show it is a failure text.
Result<std::optional<std::string>> run_captcha(App& app, std::string_view base, const Rect& rect,
                                               std::stop_token stop = {});

}  // namespace kavesk::account
