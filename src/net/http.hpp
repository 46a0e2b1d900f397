#pragma once
// The HTTP client every network call goes through (libcurl underneath), the retrying GET, and the
// one-line text a network failure becomes.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/result.hpp"

namespace kavesk::net {

// A failure to get a response: its own message and the chain of causes under it.
struct HttpError {
  std::string message;
  std::vector<std::string> causes;
  bool timed_out = false;
  bool cancelled = false;
};

// The message, then each cause after ": ", skipping a cause that is empty or already contained in
// the text built so far.
std::string error_chain_text(std::string_view message, const std::vector<std::string>& causes);
std::string error_chain_text(const HttpError& error);

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = 0;
  Headers headers;   // of the final response, after redirects
  std::string body;  // empty when the request streamed its body to on_body
  std::string url;   // the final address, after redirects

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> headers_named(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // When set, the body goes here as it arrives instead of into HttpResponse::body; returning false
  // aborts the transfer. It sees the status of the response it is given through `status`.
  std::function<bool(long status, std::string_view chunk)> on_body;
  // When set, sees the final response's status and headers once, before its first body chunk is
  // given to on_body (a response without a body never reaches it: the caller judges the returned
  // response instead); returning false aborts the transfer.
  std::function<bool(const HttpResponse& head)> on_head;
  // Cancelling the token aborts the transfer at once with a cancelled error.
  std::stop_token cancel;
};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{15'000};
  // Longest silence while waiting for the next part of a reply; zero means no limit.
  std::chrono::milliseconds read_timeout{30'000};
  // Limit on the whole request; none lets a download run as long as data keeps coming.
  std::optional<std::chrono::milliseconds> total_timeout;
  bool follow_redirects = true;
  // Extra CA bundle (tests talk TLS to a loopback server with their own authority).
  std::optional<std::string> ca_file;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  HttpResult send(const HttpRequest& request) const;
  HttpResult get(std::string_view url, std::stop_token cancel = {}) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

// Process-wide TLS and libcurl initialisation. Idempotent and safe from any thread.
void install_crypto_provider();

// The download client: connection time-out 15 s, 30 s of silence as the read time-out, no limit on
// the whole request.
Result<HttpClient> build_http_client();

// Waits between attempts of send_with_retry; their number fixes the attempts (one more).
inline constexpr std::chrono::milliseconds RETRY_DELAYS[] = {std::chrono::seconds(1),
                                                             std::chrono::seconds(3)};

// One GET per attempt, retried after a failure to get a response or a 408, 429 or 5xx status; gives
// back the last response of any status, or the last failure. A cancel ends the waits at once.
HttpResult send_with_retry(const HttpClient& client, std::string_view url, std::stop_token cancel = {},
                           Sleeper sleep = sleep_for);

}  // namespace kavesk::net
