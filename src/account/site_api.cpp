#include "account/site_api.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "core/json_record.hpp"
#include "core/text.hpp"
#include "deployment.hpp"

namespace kavesk::account {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// The site's address is configuration, so any scheme a developer points it at is parsed, not only
// the ones libcurl can fetch.
constexpr unsigned int URL_FLAGS = CURLU_NON_SUPPORT_SCHEME;

Result<UrlHandle> parse_url(std::string_view text) {
  UrlHandle url(curl_url());
  if (!url) return fail("out of memory");
  const std::string copy(text);
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), URL_FLAGS); rc != CURLUE_OK) {
    return fail(curl_url_strerror(rc));
  }
  return url;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  CurlText owned(raw);
  return std::string(owned.get());
}

std::string escape_path_segment(std::string_view segment) {
  CurlText escaped(curl_easy_escape(nullptr, segment.data(), static_cast<int>(segment.size())));
  return escaped ? std::string(escaped.get()) : std::string();
}

// Appends segments the way a URL's segment list grows: a bare "/" takes the first segment
// directly, any other path gets a '/' before each one (so "/prefix/" yields "/prefix//api").
std::string append_segments(std::string path, std::initializer_list<std::string_view> segments) {
  for (std::string_view segment : segments) {
    if (segment == "." || segment == "..") continue;
    if (path.size() != 1) path += '/';
    path += escape_path_segment(segment);
  }
  return path;
}

// libcurl gives a path back with its percent escapes in lower case ("ab%2fc"); producers of URLs
// write them in upper case (RFC 3986), and the site's address is compared as written.
std::string upper_case_path_escapes(std::string url) {
  const auto authority = url.find("://");
  if (authority == std::string::npos) return url;
  const auto path_start = url.find('/', authority + 3);
  if (path_start == std::string::npos) return url;
  const auto path_end = std::min(url.find_first_of("?#", path_start), url.size());
  for (std::size_t i = path_start; i + 2 < path_end; ++i) {
    if (url[i] != '%') continue;
    for (std::size_t k = i + 1; k <= i + 2; ++k) {
      if (url[k] >= 'a' && url[k] <= 'f') url[k] = static_cast<char>(url[k] - 'a' + 'A');
    }
    i += 2;
  }
  return url;
}

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

}  // namespace

std::string auth_base_url(const platform::Platform& platform) {
  if (auto value = platform.env(AUTH_URL_VARIABLE); value && is_valid_utf8(*value)) return *value;
  return std::string(deployment::siteRoot);
}

net::HttpClientOptions auth_client_options() {
  net::HttpClientOptions options;
  options.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(AUTH_REQUEST_TIMEOUT);
  // The whole-request limit is the only one: the download client's connect and silence limits
  // stay off, as they would be on a plain client.
  options.connect_timeout = std::chrono::milliseconds(0);
  options.read_timeout = std::chrono::milliseconds(0);
  return options;
}

Result<net::HttpClient> build_auth_http_client() {
  net::install_crypto_provider();
  return net::HttpClient(auth_client_options());
}

std::string auth_address(std::string_view base, std::string_view path) {
  return std::string(base) + std::string(path);
}

Result<std::string> promo_address(std::string_view base, std::string_view code) {
  auto url = parse_url(base);
  if (!url) return fail(url.error());
  const auto path = url_part(url->get(), CURLUPART_PATH);
  if (!path) return fail("Некорректный адрес сайта");
  const std::string extended = append_segments(*path, {"api", "promo", code, "use"});
  if (curl_url_set(url->get(), CURLUPART_PATH, extended.c_str(), 0) != CURLUE_OK) {
    return fail("Некорректный адрес сайта");
  }
  auto whole = url_part(url->get(), CURLUPART_URL);
  if (!whole) return fail("Некорректный адрес сайта");
  return upper_case_path_escapes(std::move(*whole));
}

Result<CaptchaPage> captcha_page_address(std::string_view base) {
  auto url = parse_url(base);
  if (!url) return fail(url.error());
  // A reference that starts with '/' keeps the scheme, host and port and replaces the rest.
  if (const CURLUcode rc =
          curl_url_set(url->get(), CURLUPART_URL, "/launcher-captcha.html?embed=1", URL_FLAGS);
      rc != CURLUE_OK) {
    return fail(curl_url_strerror(rc));
  }
  auto whole = url_part(url->get(), CURLUPART_URL);
  if (!whole) return fail("Некорректный адрес сайта");
  return CaptchaPage{*whole, url_part(url->get(), CURLUPART_HOST)};
}

std::optional<std::string> url_host(std::string_view address) {
  auto url = parse_url(address);
  if (!url) return std::nullopt;
  return url_part(url->get(), CURLUPART_HOST);
}

std::optional<UrlParts> url_parts(std::string_view address) {
  auto url = parse_url(address);
  if (!url) return std::nullopt;
  UrlParts parts;
  parts.scheme = url_part(url->get(), CURLUPART_SCHEME).value_or("");
  parts.host = url_part(url->get(), CURLUPART_HOST);
  parts.path = url_part(url->get(), CURLUPART_PATH).value_or("");
  parts.fragment = url_part(url->get(), CURLUPART_FRAGMENT).value_or("");
  return parts;
}

std::string form_decode(std::string_view text) {
  std::string plus_as_space(text);
  std::ranges::replace(plus_as_space, '+', ' ');
  int length = 0;
  CurlText decoded(
      curl_easy_unescape(nullptr, plus_as_space.data(), static_cast<int>(plus_as_space.size()), &length));
  if (!decoded) return {};
  const std::string_view bytes(decoded.get(), static_cast<std::size_t>(length));
  return is_valid_utf8(bytes) ? std::string(bytes) : utf16_to_utf8(utf8_to_utf16(bytes));
}

std::string site_error_text(const Json& reply, std::string_view fallback) {
  if (reply.is_object()) {
    const auto error = reply.find("error");
    if (error != reply.end() && error->is_object()) {
      const auto message = error->find("message");
      if (message != error->end() && message->is_string()) return message->get<std::string>();
    }
  }
  return std::string(fallback);
}

std::string site_host_name() {
  return url_host(deployment::siteRoot).value_or(std::string(deployment::siteRoot));
}

std::vector<std::string> SiteReply::headers_named(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (iequals_ascii(key, name)) values.push_back(value);
  }
  return values;
}

Result<Json> parse_json_text(std::string_view text) {
  if (text.starts_with(BYTE_ORDER_MARK)) return fail("expected value at line 1 column 1 (byte-order mark)");
  return json::parse_strict(text);
}

Result<SiteReply> send_to_site(const net::HttpClient& client, net::HttpRequest request,
                               std::string_view transport_text) {
  // The body is collected here rather than by the client so that a reply whose head arrived but
  // whose body broke off (the 15 s limit, a dropped connection) is told apart from one that never
  // came: only the second is a transport failure.
  struct Received {
    long status = 0;
    bool started = false;
    std::string body;
  };
  auto received = std::make_shared<Received>();
  request.on_body = [received](long status, std::string_view chunk) {
    received->status = status;
    received->started = true;
    received->body.append(chunk);
    return true;
  };
  auto response = client.send(request);
  const auto body_error = [](const std::vector<std::string>& causes) {
    return net::error_chain_text("error decoding response body", causes);
  };
  if (!response) {
    if (received->started && !response.error().cancelled) {
      return SiteReply{received->status, {}, fail(body_error(response.error().causes))};
    }
    return fail(format_text(transport_text, {net::error_chain_text(response.error())}));
  }
  SiteReply reply{response->status, std::move(response->headers), Json()};
  auto parsed = parse_json_text(received->body);
  if (parsed) {
    reply.body = std::move(*parsed);
  } else {
    reply.body = fail(body_error({parsed.error()}));
  }
  return reply;
}

net::HttpRequest json_post(std::string url, const Json& body) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::dump_compact(body);
  return request;
}

}  // namespace kavesk::account
