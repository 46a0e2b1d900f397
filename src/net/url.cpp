#include "net/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace kavesk::net {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

UrlHandle parsed_url(std::string_view url) {
  UrlHandle handle(curl_url(), curl_url_cleanup);
  const std::string text(url);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return UrlHandle(nullptr, curl_url_cleanup);
  return handle;
}

std::string part(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string percent_encoded_segment(std::string_view segment) {
  // The URL standard's path segment set: C0 controls, space, the characters below, and non-ASCII.
  static constexpr std::string_view encoded = " \"#<>?`{}/%";
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || encoded.find(ch) != std::string_view::npos) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0x0f];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string url_with_path(std::string_view base_url, std::string_view relative_path) {
  std::string url(base_url);
  for (std::size_t start = 0;;) {
    const auto slash = relative_path.find('/', start);
    if (start > 0) url += '/';
    url += percent_encoded_segment(relative_path.substr(start, slash - start));
    if (slash == std::string_view::npos) return url;
    start = slash + 1;
  }
}

Status valid_url(std::string_view url) {
  const UrlHandle parsed(curl_url(), curl_url_cleanup);
  const std::string text(url);
  const CURLUcode rc =
      parsed ? curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  return {};
}

UrlParts url_parts(std::string_view url) {
  const auto parsed = parsed_url(url);
  if (!parsed) return {};
  return {part(parsed.get(), CURLUPART_SCHEME), part(parsed.get(), CURLUPART_HOST),
          part(parsed.get(), CURLUPART_PORT)};
}

std::string resolved_url(std::string_view base, std::string_view reference) {
  auto parsed = parsed_url(base);
  if (!parsed) return {};
  const std::string text(reference);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
  char* value = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_URL, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace kavesk::net
