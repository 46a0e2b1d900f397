#include "net/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/text.hpp"
#include "net/reply_head.hpp"
#include "net/retry.hpp"
#include "net/url.hpp"

namespace kavesk::net {
namespace {

using Clock = std::chrono::steady_clock;

// A redirect's body is a note for browsers; it is read only so that libcurl tells where it leads.
constexpr std::uint64_t REDIRECT_BODY_CAP = 64u << 10;
constexpr int MAX_REDIRECTS = 10;

// One request on the wire: the first, or one redirect hop of it.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  std::chrono::milliseconds read_timeout{0};
  bool read_timed_out = false;
  bool sink_refused = false;
  bool body_started = false;
  bool response_started = false;
  bool follow_redirects = true;
  // The head is a 3xx that may lead on: its body is held back until libcurl says where it leads.
  bool maybe_redirect = false;
  std::string held_back;
  std::uint64_t max_body = 0;
  std::uint64_t delivered = 0;
  bool too_large = false;
  long status = 0;
  CURL* curl = nullptr;
};

// Why a redirect from `from` to `to` (absolute, as libcurl resolved it) may not be followed; empty
// when it may.
std::string redirect_refusal(const std::string& from, const std::string& to, Redirects rule) {
  const UrlParts source = url_parts(from).value_or(UrlParts{});
  const UrlParts next = url_parts(to).value_or(UrlParts{});
  if (next.scheme != "https" && next.scheme != "http") return "redirect to a refused protocol";
  if (source.scheme == "https" && next.scheme != "https") return "redirect from https to http refused";
  if (rule == Redirects::same_host && next.host != source.host) return "redirect to another host refused";
  return {};
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  std::string_view line(data, len);
  // Each response (100-continue included) starts with its status line; only the last response's
  // headers are kept.
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return len;
    t->status = status;
    // Whether a 3xx leads on is known only once libcurl has read it whole (CURLINFO_REDIRECT_URL),
    // so its body waits; a 3xx that leads nowhere is the final response after all.
    t->maybe_redirect = status >= 300 && status <= 399 && t->follow_redirects;
    if (t->maybe_redirect) return len;
    t->response_started = true;
    // A caller that judges the head itself does so first; the cap then holds byte by byte.
    if (t->request->on_head) return len;
    const auto length = announced_length(t->response.headers);
    if (length && *length > t->max_body && status <= 299 && t->request->method != "HEAD" &&
        identity_encoded(t->response.headers)) {
      t->too_large = true;
      return 0;
    }
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->response.headers.emplace_back(std::string(trim_ascii(line.substr(0, colon))),
                                   std::string(trim_ascii(line.substr(colon + 1))));
  return len;
}

// Hands a body chunk to the caller: its sink, or the response's own body.
bool deliver(Transfer* t, std::string_view chunk) {
  const bool first_chunk = !t->body_started;
  t->body_started = true;
  if (first_chunk && t->request->on_head && !t->request->on_head(t->status, t->response.headers)) {
    t->sink_refused = true;
    return false;
  }
  t->delivered += chunk.size();
  if (t->delivered > t->max_body) {
    t->too_large = true;
    return false;
  }
  if (t->request->on_body) {
    if (!t->request->on_body(t->status, chunk)) {
      t->sink_refused = true;
      return false;
    }
    return true;
  }
  t->response.body.append(chunk);
  return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  if (t->maybe_redirect) {
    if (t->held_back.size() + len > REDIRECT_BODY_CAP) {
      t->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->held_back.append(data, len);
    return len;
  }
  return deliver(t, std::string_view(data, len)) ? len : CURL_WRITEFUNC_ERROR;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->cancel.stop_requested()) return 1;
  const auto now = Clock::now();
  if (dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_activity = now;
  } else if (t->read_timeout.count() > 0 && now - t->last_activity > t->read_timeout) {
    t->read_timed_out = true;
    return 1;
  }
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string error_chain_text(std::string_view message, const std::vector<std::string>& causes) {
  std::string text(message);
  for (const auto& cause : causes) {
    if (!cause.empty() && text.find(cause) == std::string::npos) {
      text += ": ";
      text += cause;
    }
  }
  return text;
}

std::string error_chain_text(const HttpError& error) {
  return error_chain_text(error.message, error.causes);
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals_ascii(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> HttpResponse::headers_named(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (iequals_ascii(key, name)) out.push_back(value);
  }
  return out;
}

void install_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  install_crypto_provider();
}

namespace {

// Where a redirect leads and how it is asked for there.
struct Hop {
  std::string url;
  std::string method;
  std::optional<std::string> body;
  Headers headers;
};

// The request the redirect asks for, as browsers and libcurl make it: a POST answered by 301, 302 or
// 303 (any method but HEAD for 303) becomes a GET without a body; the site's credentials never go
// to another host.
Hop next_hop(const Hop& hop, long status, std::string url) {
  Hop next{std::move(url), hop.method, hop.body, hop.headers};
  const bool to_get =
      (status == 303 && hop.method != "HEAD") || ((status == 301 || status == 302) && hop.method == "POST");
  const auto drop = [&next](std::string_view name) {
    std::erase_if(next.headers, [name](const auto& header) { return iequals_ascii(header.first, name); });
  };
  if (to_get) {
    next.method = "GET";
    next.body.reset();
    drop("Content-Type");
  }
  const UrlParts from = url_parts(hop.url).value_or(UrlParts{});
  const UrlParts to = url_parts(next.url).value_or(UrlParts{});
  if (from.host != to.host || from.port != to.port || from.scheme != to.scheme) {
    drop("Authorization");
    drop("Cookie");
  }
  return next;
}

}  // namespace

HttpResult HttpClient::send(const HttpRequest& request) const {
  const auto failure = [&](std::string cause, std::string detail = {}) {
    HttpError error;
    error.message = "error sending request for url (" + request.url + ")";
    error.causes = {std::move(cause), std::move(detail)};
    return std::unexpected(std::move(error));
  };
  // The whole-request limit spans every redirect hop.
  std::optional<Clock::time_point> deadline;
  if (options_.total_timeout) deadline = Clock::now() + *options_.total_timeout;
  // Plain http only where the address itself is http (local services and tests).
  const auto parts = url_parts(request.url);
  const char* protocols = parts && parts->scheme == "http" ? "http,https" : "https";

  Hop hop{request.url, request.method, request.body, request.headers};
  for (int redirects = 0;; ++redirects) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return failure("failed to create the HTTP handle");
    CURL* c = curl.get();

    Transfer t;
    t.request = &request;
    t.curl = c;
    t.read_timeout = options_.read_timeout;
    t.follow_redirects = options_.follow_redirects;
    t.max_body = request.max_body.value_or(options_.max_body);
    char detail[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& [name, value] : hop.headers) {
      headers.reset(curl_slist_append(headers.release(), (name + ": " + value).c_str()));
    }
    if (hop.body) {
      // libcurl would add "Expect: 100-continue" to larger bodies; servers here do not need it.
      headers.reset(curl_slist_append(headers.release(), "Expect:"));
    }

    curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
    }
    // Redirects are followed here, hop by hop, so that the address judged is the one requested.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // The body's bytes are decoded whatever the server sends; a transfer that counts them only asks
    // for them unencoded.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, request.identity ? "identity" : "");
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    if (options_.receive_buffer > 0) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, options_.receive_buffer);
    if (options_.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    if (hop.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    if (hop.body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.body->data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    }

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      const auto started = [&](std::unexpected<HttpError> error) {
        error.error().response_started = t.response_started;
        error.error().status = t.response_started ? t.status : 0;
        return error;
      };
      if (request.cancel.stop_requested()) {
        auto error = failure("operation cancelled");
        error.error().cancelled = true;
        return started(std::move(error));
      }
      if (t.read_timed_out || rc == CURLE_OPERATION_TIMEDOUT) {
        auto error = failure("operation timed out", t.read_timed_out ? std::string() : std::string(detail));
        error.error().timed_out = true;
        return started(std::move(error));
      }
      if (t.too_large) {
        auto error = failure("the reply is larger than allowed");
        error.error().too_large = true;
        return started(std::move(error));
      }
      if (t.sink_refused) return started(failure("the body could not be stored"));
      return started(failure(curl_easy_strerror(rc), detail));
    }

    if (t.maybe_redirect) {
      // libcurl's own reading of the Location it would follow: the first non-empty header written
      // exactly so, resolved against this hop's address. It is the one judged and the one asked for.
      char* location = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
      if (location != nullptr) {
        if (auto refusal = redirect_refusal(hop.url, location, request.redirects); !refusal.empty())
          return failure(std::move(refusal));
        if (redirects == MAX_REDIRECTS) return failure(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
        hop = next_hop(hop, t.status, location);
        if (request.cancel.stop_requested()) {
          auto error = failure("operation cancelled");
          error.error().cancelled = true;
          return error;
        }
        continue;
      }
      // A 3xx that leads nowhere is the answer; its body is the caller's after all.
      t.maybe_redirect = false;
      t.response_started = true;
      if (!t.held_back.empty() && !deliver(&t, t.held_back)) {
        auto error = t.too_large ? failure("the reply is larger than allowed")
                                 : failure("the body could not be stored");
        error.error().too_large = t.too_large;
        error.error().response_started = true;
        error.error().status = t.status;
        return error;
      }
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
    char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    t.response.url = effective != nullptr ? std::string(effective) : hop.url;
    return std::move(t.response);
  }
}

HttpResult HttpClient::get(std::string_view url, std::stop_token cancel) const {
  HttpRequest request;
  request.url = std::string(url);
  request.cancel = std::move(cancel);
  return send(request);
}

HttpResult send_with_retry(const HttpClient& client, std::string_view url, std::stop_token cancel,
                           Sleeper sleep) {
  HttpRequest request;
  request.url = std::string(url);
  request.cancel = std::move(cancel);
  return send_with_retry(client, request, std::move(sleep));
}

HttpResult send_with_retry(const HttpClient& client, const HttpRequest& request, Sleeper sleep) {
  HttpResult result;
  const RetryEnd ended = with_retries(RETRY_DELAYS, sleep, request.cancel, [&](bool) {
    result = client.send(request);
    if (result) return retryable_status(result->status) ? AttemptEnd::again : AttemptEnd::final;
    const bool settled = result.error().cancelled || result.error().response_started;
    return settled ? AttemptEnd::final : AttemptEnd::again;
  });
  if (ended == RetryEnd::cancelled) {
    HttpError error;
    error.message = "error sending request for url (" + request.url + ")";
    error.causes = {"operation cancelled"};
    error.cancelled = true;
    return std::unexpected(std::move(error));
  }
  return result;
}

}  // namespace kavesk::net
