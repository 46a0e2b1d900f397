#pragma once
// What every call to the community site's account API shares: the base address, the client, how a
// request address is formed, how a reply is read, and the site's error envelope.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "net/http.hpp"
#include "platform/platform.hpp"

namespace kavesk::account {

using Json = nlohmann::json;

inline constexpr std::string_view AUTH_URL_VARIABLE = "KAVESK_AUTH_URL";
inline constexpr std::chrono::seconds AUTH_REQUEST_TIMEOUT{15};

// KAVESK_AUTH_URL exactly as set (an empty value included), else the site's root. Read anew on
// every call, so a test or a developer can point a running launcher elsewhere.
std::string auth_base_url(const platform::Platform& platform);

// A fresh client for one account call: the whole request, head and body, must end within 15 s.
net::HttpClient build_auth_http_client();
net::HttpClientOptions auth_client_options();

// The base followed directly by the endpoint's path: a base ending in '/' gives a double slash.
std::string auth_address(std::string_view base, std::string_view path);

// The base with the path segments api, promo, the code and use appended, each percent-encoded;
// query and fragment of the base are kept.
Result<std::string> promo_address(std::string_view base, std::string_view code);

// The address the captcha page lives at on the base's site, and that address's host, if any.
struct CaptchaPage {
  std::string url;
  std::optional<std::string> host;
};
Result<CaptchaPage> captcha_page_address(std::string_view base);

// The text at /error/message of a refused reply when it is a string, else the fallback.
std::string site_error_text(const Json& reply, std::string_view fallback);

// The host of the site's own root address, named in texts that send the player to the site.
std::string site_host_name();

struct SiteReply {
  long status = 0;
  net::Headers headers;
  // The body parsed as one JSON value, or the text of the failure to read or parse it.
  Result<Json> body;

  bool accepted() const { return status >= 200 && status <= 299; }
  std::vector<std::string> headers_named(std::string_view name) const;
  // For the endpoints where an unreadable body counts as null.
  Json body_or_null() const { return body ? *body : Json(nullptr); }
};

// Sends one request. A failure before the reply head arrived is the transport text (with "{}" for
// the error's chain); a reply whose body broke off or is no JSON still comes back, with the read
// error in `body`.
Result<SiteReply> send_to_site(const net::HttpClient& client, net::HttpRequest request,
                               std::string_view transport_text);

// A POST of a JSON object, keys in byte-wise order.
net::HttpRequest json_post(std::string url, const Json& body);

// One JSON text with only whitespace around it; a byte-order mark is not whitespace.
Result<Json> parse_json_text(std::string_view text);

}  // namespace kavesk::account
