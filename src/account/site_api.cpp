#include "account/site_api.hpp"

#include <algorithm>
#include <memory>

#include "core/json_record.hpp"
#include "core/text.hpp"
#include "deployment.hpp"
#include "net/url.hpp"

namespace kavesk::account {
namespace {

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

net::HttpClient build_auth_http_client() {
  return net::HttpClient(auth_client_options());
}

std::string auth_address(std::string_view base, std::string_view path) {
  return std::string(base) + std::string(path);
}

Result<std::string> promo_address(std::string_view base, std::string_view code) {
  return net::url_with_segments(base, {"api", "promo", code, "use"});
}

Result<CaptchaPage> captcha_page_address(std::string_view base) {
  auto url = net::resolved_url(base, "/launcher-captcha.html?embed=1");
  if (!url) return fail(url.error());
  return CaptchaPage{*url, net::url_host(*url)};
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
  return net::url_host(deployment::siteRoot).value_or(std::string(deployment::siteRoot));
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
  // whose body broke off (the 15 s limit, a dropped connection, the client's body cap) is told apart
  // from one that never came: only the second is a transport failure.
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
    // A body over the client's cap is refused as it comes (or as soon as its length is announced):
    // the reply arrived, its body is what cannot be read.
    const auto& error = response.error();
    if ((received->started || error.too_large) && !error.cancelled) {
      return SiteReply{
          received->started ? received->status : error.status, {}, fail(body_error(error.causes))};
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
