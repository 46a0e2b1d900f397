#pragma once
// The HTTP client every network call goes through (libcurl underneath), the retrying GET, and the
// one-line text a network failure becomes.

#include <chrono>
#include <cstdint>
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
  // The final response's head had arrived: its body was being read when the transfer failed. Such a
  // failure is not a missing response, so send_with_retry gives it back instead of sending again.
  bool response_started = false;
  // The reply was longer than the call's body cap (or announced so): it was not taken.
  bool too_large = false;
  // The final response's status, once its head had arrived.
  long status = 0;
};

inline bool is_cancel(const HttpError& error) {
  return error.cancelled;
}

// The message, then each cause after ": ", skipping a cause that is empty or already contained in
// the text built so far.
std::string error_chain_text(std::string_view message, const std::vector<std::string>& causes);
std::string error_chain_text(const HttpError& error);

using Headers = std::vector<std::pair<std::string, std::string>>;

// Where a redirect may lead. Never from https to http, never off http(s), and by default never to
// another host: a file checked only by its size and tag is no longer protected after such a hop.
// Each hop is judged on the address libcurl itself reads from the reply, and then asked for as such.
enum class Redirects { same_host, any_host };

// The body cap of a call that keeps the reply in memory and names none: replies of the JSON services.
inline constexpr std::uint64_t JSON_BODY_CAP = 4u << 20;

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
  // When set, called once per response with its status and headers, just before its first body
  // chunk reaches on_body, so a streaming caller can judge the reply before it stores anything.
  // Not called for a response without a body. Returning false aborts the transfer.
  std::function<bool(long status, const Headers& headers)> on_head;
  // Cancelling the token aborts the transfer at once with a cancelled error.
  std::stop_token cancel;
  // Most body bytes the call takes, kept or streamed (counted as delivered, after any decoding).
  // None: the client's cap.
  std::optional<std::uint64_t> max_body;
  // Asks for the body exactly as stored: ranged and size-checked transfers compare byte counts.
  bool identity = false;
  Redirects redirects = Redirects::same_host;
};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{15'000};
  // Longest silence while waiting for the next part of a reply; zero means no limit.
  std::chrono::milliseconds read_timeout{30'000};
  // Limit on the whole request; none lets a download run as long as data keeps coming.
  std::optional<std::chrono::milliseconds> total_timeout;
  bool follow_redirects = true;
  // The body cap of calls that name none of their own, whether they keep the body or stream it.
  std::uint64_t max_body = JSON_BODY_CAP;
  // libcurl's receive buffer in bytes (0: its default); downloads take large ones.
  long receive_buffer = 0;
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

// Waits between attempts of send_with_retry; their number fixes the attempts (one more).
inline constexpr std::chrono::milliseconds RETRY_DELAYS[] = {std::chrono::seconds(1),
                                                             std::chrono::seconds(3)};

// One GET per attempt, retried after a failure to get a response or a 408, 429 or 5xx status; gives
// back the last response of any status, or the last failure. A cancel ends the waits at once.
HttpResult send_with_retry(const HttpClient& client, std::string_view url, std::stop_token cancel = {},
                           Sleeper sleep = sleep_for);

// The same rule for a request of the caller's own (extra headers, a streaming body sink); the
// request's cancel token ends the waits. A failure once the reply's head arrived is given back at
// once: the sink may already have seen part of its body.
HttpResult send_with_retry(const HttpClient& client, const HttpRequest& request, Sleeper sleep = sleep_for);

}  // namespace kavesk::net
