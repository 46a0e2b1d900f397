#include "account/captcha.hpp"

#include "account/site_api.hpp"
#include "core/json_record.hpp"
#include "core/text.hpp"
#include "net/url.hpp"

namespace kavesk::account {
namespace {

constexpr std::string_view LABEL_PREFIX = "captcha-";
constexpr std::string_view CANCEL_PATH = "/launcher-captcha/cancel";
constexpr std::string_view DONE_PATH = "/launcher-captcha/done";

using CaptchaOutcome = std::optional<std::string>;

// Only one captcha waits at a time: a new one drops the old sender, and the registration that
// waited on it sees its channel closed, which reads as cancelled.
std::future<CaptchaOutcome> open_captcha_channel(CaptchaState& captcha) {
  std::promise<CaptchaOutcome> sender;
  auto receiver = sender.get_future();
  captcha.pending.with([&](auto& slot) { slot = std::move(sender); });
  return receiver;
}

CaptchaOutcome wait_for_captcha(CaptchaState& captcha, std::future<CaptchaOutcome>& receiver,
                                std::stop_token stop) {
  // A launcher shutting down ends the wait the way a closed captcha does.
  std::stop_callback on_stop(stop, [&captcha] { resolve_pending_captcha(captcha, std::nullopt); });
  try {
    return receiver.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

bool is_web_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https";
}

}  // namespace

Result<Rect> Rect::read(const nlohmann::json& value) {
  Rect out;
  json::RecordReader reader(value, "Rect", {"x", "y", "width", "height"});
  reader.required("x", out.x)
      .required("y", out.y)
      .required("width", out.width)
      .required("height", out.height);
  return reader.finish(out);
}

Rect captcha_view_rect(const Rect& rect) {
  return Rect{rect.x, rect.y, rect.width > 1 ? rect.width : 1.0, rect.height > 1 ? rect.height : 1.0};
}

void resolve_pending_captcha(CaptchaState& captcha, std::optional<std::string> token) {
  auto sender = captcha.pending.with([](auto& slot) {
    auto taken = std::move(slot);
    slot.reset();
    return taken;
  });
  // Sending to a receiver that is gone is harmless with a promise: the value is simply dropped.
  if (sender) sender->set_value(std::move(token));
}

void close_captcha_windows(CaptchaState& captcha, CaptchaViews& views) {
  resolve_pending_captcha(captcha, std::nullopt);
  for (const auto& label : views.labels()) {
    if (label.starts_with(LABEL_PREFIX)) views.close(label);
  }
}

std::string captcha_token_from_fragment(std::string_view fragment) {
  while (!fragment.empty()) {
    const auto amp = fragment.find('&');
    const std::string_view piece = fragment.substr(0, amp);
    fragment = amp == std::string_view::npos ? std::string_view() : fragment.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (net::form_decode(name) == "token") return net::form_decode(value);
  }
  return {};
}

bool on_captcha_navigation(CaptchaState& captcha, platform::Platform& platform,
                           const std::optional<std::string>& captcha_host, const std::string& address,
                           bool by_player) {
  const auto parts = net::url_parts(address);
  if (!parts) return false;
  // Scheme and port are not compared: the captcha page may move between them on its own site.
  if (parts->host == captcha_host) {
    if (parts->path == CANCEL_PATH) {
      resolve_pending_captcha(captcha, std::nullopt);
      return false;
    }
    if (parts->path == DONE_PATH) {
      resolve_pending_captcha(captcha, captcha_token_from_fragment(parts->fragment));
      return false;
    }
    return true;
  }
  // Links to other sites (terms, the captcha provider's pages) open in the player's browser when the
  // player followed them; a page's script must not open the browser at will. Other schemes (mail,
  // files, custom handlers) are never handed to the desktop.
  if (by_player && is_web_scheme(parts->scheme)) (void)platform.open_with_desktop(address);
  return false;
}

Cancellable<std::string> run_captcha(const CaptchaServices& services, std::string_view base, const Rect& rect,
                                     std::stop_token stop) {
  auto& captcha = services.state;
  if (!services.views.has_main_window()) return fail("Окно лаунчера не найдено");
  auto page = captcha_page_address(base);
  if (!page) return fail(page.error());
  const std::string label = std::string(LABEL_PREFIX) + std::to_string(captcha.view_counter.fetch_add(1));
  auto receiver = open_captcha_channel(captcha);
  // The player's cancel and the launcher's closing end the wait alike.
  const CancelScope cancel{captcha.player_cancel.token(), std::move(stop)};
  if (cancel.cancelled()) {
    resolve_pending_captcha(captcha, std::nullopt);
    return cancelled();
  }
  auto shown =
      services.views.show(label, captcha_view_rect(rect), page->url,
                          [&captcha, &platform = services.platform, host = page->host](
                              const std::string& address, bool by_player) {
                            return on_captcha_navigation(captcha, platform, host, address, by_player);
                          });
  if (!shown) {
    resolve_pending_captcha(captcha, std::nullopt);
    return fail(format_text("Не удалось показать проверку: {}", {shown.error()}));
  }
  auto token = wait_for_captcha(captcha, receiver, cancel.token());
  services.views.close(label);
  if (!token || token->empty()) return cancelled();
  return std::move(*token);
}

}  // namespace kavesk::account
