#include "net/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/text.hpp"
#include "net/reply_head.hpp"
#include "net/url.hpp"

namespace kavesk::net {
namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  bool in_final_headers = false;
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  std::chrono::milliseconds read_timeout{0};
  bool read_timed_out = false;
  bool sink_refused = false;
  bool body_started = false;
  bool response_started = false;
  bool follow_redirects = true;
  std::optional<std::uint64_t> max_body;
  std::uint64_t delivered = 0;
  bool too_large = false;
  std::string refused_redirect;
  CURL* curl = nullptr;
};

std::string current_url(CURL* curl) {
  char* url = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url);
  return url != nullptr ? std::string(url) : std::string();
}

// Why a redirect from `from` to the Location may not be followed; empty when it may.
std::string redirect_refusal(const std::string& from, std::string_view location, Redirects rule) {
  const std::string target = resolved_url(from, location);
  const UrlParts source = url_parts(from);
  const UrlParts next = url_parts(target);
  if (next.scheme != "https" && next.scheme != "http") return "redirect to a refused protocol";
  if (source.scheme == "https" && next.scheme != "https") return "redirect from https to http refused";
  if (rule == Redirects::same_host && next.host != source.host) return "redirect to another host refused";
  return {};
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  std::string_view line(data, len);
  // Each response (redirects and 100-continue included) starts with its status line; only the last
  // response's headers are kept.
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    // The end of a head. It is the final response's unless it is an interim one or a redirect that
    // libcurl is about to follow.
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    const bool followed = status >= 300 && status <= 399 && t->follow_redirects &&
                          std::any_of(t->response.headers.begin(), t->response.headers.end(),
                                      [](const auto& h) { return iequals_ascii(h.first, "Location"); });
    if (followed) {
      const auto location = t->response.header("Location");
      t->refused_redirect = redirect_refusal(current_url(t->curl), location.value_or(""), t->request->redirects);
      if (!t->refused_redirect.empty()) return 0;
    }
    if (status >= 200 && !followed) {
      t->response_started = true;
      const auto length = announced_length(t->response.headers);
      if (t->max_body && length && *length > *t->max_body && status >= 200 && status <= 299) {
        t->too_large = true;
        return 0;
      }
    }
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->response.headers.emplace_back(std::string(trim_ascii(line.substr(0, colon))),
                                   std::string(trim_ascii(line.substr(colon + 1))));
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  const bool first_chunk = !t->body_started;
  t->body_started = true;
  t->delivered += len;
  if (t->max_body && t->delivered > *t->max_body) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->request->on_body || t->request->on_head) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (first_chunk && t->request->on_head && !t->request->on_head(status, t->response.headers)) {
      t->sink_refused = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (t->request->on_body) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (!t->request->on_body(status, std::string_view(data, len))) {
      t->sink_refused = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  t->response.body.append(data, len);
  return len;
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

HttpResult HttpClient::send(const HttpRequest& request) const {
  const auto failure = [&](std::string cause, std::string detail = {}) {
    HttpError error;
    error.message = "error sending request for url (" + request.url + ")";
    error.causes = {std::move(cause), std::move(detail)};
    return std::unexpected(std::move(error));
  };

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return failure("failed to create the HTTP handle");
  CURL* c = curl.get();

  Transfer t;
  t.request = &request;
  t.curl = c;
  t.read_timeout = options_.read_timeout;
  t.follow_redirects = options_.follow_redirects;
  t.max_body = request.max_body;
  if (!t.max_body && !request.on_body) t.max_body = options_.max_body;
  char detail[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    headers.reset(curl_slist_append(headers.release(), (name + ": " + value).c_str()));
  }
  if (request.body) {
    // libcurl would add "Expect: 100-continue" to larger bodies; servers here do not need it.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
  }

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  if (options_.total_timeout)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout->count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // The body's bytes are decoded whatever the server sends; a transfer that counts them only asks
  // for them unencoded.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, request.identity ? "identity" : "");
  // Plain http only where the address itself is http (local services and tests).
  const char* protocols = url_parts(request.url).scheme == "http" ? "http,https" : "https";
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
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

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    const auto started = [&](std::unexpected<HttpError> error) {
      error.error().response_started = t.response_started;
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
    if (!t.refused_redirect.empty()) return started(failure(t.refused_redirect));
    if (t.too_large) {
      auto error = failure("the reply is larger than allowed");
      error.error().too_large = true;
      return started(std::move(error));
    }
    if (t.sink_refused) return started(failure("the body could not be stored"));
    return started(failure(curl_easy_strerror(rc), detail));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective != nullptr) t.response.url = effective;
  return std::move(t.response);
}

HttpResult HttpClient::get(std::string_view url, std::stop_token cancel) const {
  HttpRequest request;
  request.url = std::string(url);
  request.cancel = std::move(cancel);
  return send(request);
}

Result<HttpClient> build_http_client() {
  install_crypto_provider();
  return HttpClient(HttpClientOptions{});
}

HttpResult send_with_retry(const HttpClient& client, std::string_view url, std::stop_token cancel,
                           Sleeper sleep) {
  HttpRequest request;
  request.url = std::string(url);
  request.cancel = std::move(cancel);
  return send_with_retry(client, request, std::move(sleep));
}

HttpResult send_with_retry(const HttpClient& client, const HttpRequest& request, Sleeper sleep) {
  const auto retryable = [](long status) {
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
  };
  for (std::size_t attempt = 0;; ++attempt) {
    HttpResult result = client.send(request);
    const bool last = attempt == std::size(RETRY_DELAYS);
    if (last || (result && !retryable(result->status)) ||
        (!result && (result.error().cancelled || result.error().response_started)))
      return result;
    if (!sleep(RETRY_DELAYS[attempt], request.cancel)) {
      HttpError error;
      error.message = "error sending request for url (" + request.url + ")";
      error.causes = {"operation cancelled"};
      error.cancelled = true;
      return std::unexpected(std::move(error));
    }
  }
}

}  // namespace kavesk::net
