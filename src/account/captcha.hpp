#pragma once
// The captcha window shown during a registration: a child web view over the launcher's page that
// shows the site's captcha and reports its outcome by navigating to one of two addresses.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancel.hpp"
#include "core/locked.hpp"
#include "core/result.hpp"
#include "platform/platform.hpp"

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
Rect captcha_view_rect(const Rect& rect);

// The window side of a captcha: child views over the launcher's page. The commands lend one.
class CaptchaViews {
 public:
  // Decides each navigation inside a view: true lets it happen. by_player tells whether the player
  // started it (a click) rather than the page's script.
  using Navigation = std::function<bool(const std::string& address, bool by_player)>;

  virtual ~CaptchaViews() = default;
  virtual bool has_main_window() = 0;
  virtual Status show(const std::string& label, const Rect& rect, const std::string& address,
                      Navigation on_navigation) = 0;
  virtual void close(const std::string& label) = 0;
  virtual std::vector<std::string> labels() = 0;
};

// What the captcha keeps between the registration that waits on it and the page's cancel.
struct CaptchaState {
  // The player's cancel of the captcha. Each registration renews it, so a cancel holds until the
  // next registration starts over.
  RenewableCancel player_cancel;

  // Where the captcha's outcome reaches the registration waiting on it (at most one): a token, or
  // none for a captcha that was closed or cancelled.
  Locked<std::optional<std::promise<std::optional<std::string>>>> pending;
  // Numbers the captcha views, so a late close of an old one never hits its successor.
  std::atomic<std::uint64_t> view_counter{0};
};

// Hands the outcome to the registration waiting on the captcha, if one waits.
void resolve_pending_captcha(CaptchaState& captcha, std::optional<std::string> token);

// Ends a captcha that is waiting (as cancelled) and closes every captcha view.
void close_captcha_windows(CaptchaState& captcha, CaptchaViews& views);

// Decides one navigation inside the captcha view: true lets it happen. The done and cancel
// addresses on the captcha's own site end the captcha; other sites go to the desktop's browser
// when the player started the navigation.
bool on_captcha_navigation(CaptchaState& captcha, platform::Platform& platform,
                           const std::optional<std::string>& captcha_host, const std::string& address,
                           bool by_player);

// The value of the first "token" pair of a form-encoded fragment, or "" when there is none.
std::string captcha_token_from_fragment(std::string_view fragment);

// What showing a captcha works with.
struct CaptchaServices {
  CaptchaState& state;
  CaptchaViews& views;
  platform::Platform& platform;
};

// Shows the captcha and waits for it. Gives the token, or Cancelled when the captcha was closed,
// cancelled (by the player, or by `stop` as the launcher closes) or gave no token; a failure to show
// it is a failure text.
Cancellable<std::string> run_captcha(const CaptchaServices& services, std::string_view base, const Rect& rect,
                                     std::stop_token stop = {});

}  // namespace kavesk::account
