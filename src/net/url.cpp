/*
 * Wraps libcurl's URL API: parse yields an owned CURLU handle and part copies one piece into a
 * std::string, freeing libcurl's copy. The public functions parse, read or set pieces through
 * these two helpers; all but valid_url accept any scheme. Paths are built by encoding each segment
 * with percent_encoded_segment; url_with_segments then reads the whole URL back from libcurl and
 * upper-cases the path's escapes.
 */
#include "net/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "core/text.hpp"

namespace kavesk::net {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// Any scheme is parsed: the addresses read are configuration and pages, not only what libcurl fetches.
constexpr unsigned int ANY_SCHEME = CURLU_NON_SUPPORT_SCHEME;

// The copy gives libcurl the null-terminated text it needs; a failing code becomes its libcurl
// message.
Result<UrlHandle> parse(std::string_view url, unsigned int flags = ANY_SCHEME) {
  UrlHandle handle(curl_url());
  // curl_url returns null only when it cannot allocate.
  if (!handle) return fail(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  const std::string text(url);
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), flags); rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));
  return handle;
}

// None on any error, including a piece the URL lacks, such as a port that was not written.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned int flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  const CurlText owned(raw);
  return std::string(owned.get());
}

// libcurl gives a path back with its percent escapes in lower case ("ab%2fc"); producers of URLs
// write them in upper case (RFC 3986), and addresses are compared as written.
std::string upper_case_path_escapes(std::string url) {
  // Text without "://", or without a slash after the authority, has no path to touch and is
  // returned as it is.
  const auto authority = url.find("://");
  if (authority == std::string::npos) return url;
  const auto path_start = url.find('/', authority + 3);
  if (path_start == std::string::npos) return url;
  const auto path_end = std::min(url.find_first_of("?#", path_start), url.size());
  // Only escapes inside the path are raised; the query and fragment stay as written. "a%2fb"
  // becomes "a%2Fb"; i skips the two hex digits.
  for (std::size_t i = path_start; i + 2 < path_end; ++i) {
    if (url[i] != '%') continue;
    for (std::size_t k = i + 1; k <= i + 2; ++k) {
      if (url[k] >= 'a' && url[k] <= 'f') url[k] = static_cast<char>(url[k] - 'a' + 'A');
    }
    i += 2;
  }
  return url;
}

}  // namespace

// Each byte below 0x20, from 0x7f up, or in the set becomes %XX in upper-case hex: "a/b" gives
// "a%2Fb", byte 0xC3 gives "%C3".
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

Result<std::string> url_with_segments(std::string_view base_url,
                                      std::initializer_list<std::string_view> segments) {
  auto url = parse(base_url);
  if (!url) return fail(url.error());
  auto path = part(url->get(), CURLUPART_PATH);
  // A URL without a path gets the no-host message as its error text.
  if (!path) return fail(curl_url_strerror(CURLUE_NO_HOST));
  for (const std::string_view segment : segments) {
    // Encoding leaves dots alone, so these segments are dropped rather than added as path steps.
    if (segment == "." || segment == "..") continue;
    // A bare "/" takes the segment directly ("/x"); "/a" becomes "/a/x".
    if (path->size() != 1) *path += '/';
    *path += percent_encoded_segment(segment);
  }
  if (const CURLUcode rc = curl_url_set(url->get(), CURLUPART_PATH, path->c_str(), 0); rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));
  auto whole = part(url->get(), CURLUPART_URL);
  if (!whole) return fail(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  return upper_case_path_escapes(std::move(*whole));
}

Status valid_url(std::string_view url) {
  // No flags: only schemes libcurl supports parse here, unlike every other function in this file.
  if (auto parsed = parse(url, 0); !parsed) return fail(parsed.error());
  return {};
}

std::optional<UrlParts> url_parts(std::string_view url) {
  const auto parsed = parse(url);
  if (!parsed) return std::nullopt;
  UrlParts parts;
  // A missing scheme, port, path or fragment becomes an empty string; only the host stays
  // optional.
  parts.scheme = ascii_lower(part(parsed->get(), CURLUPART_SCHEME).value_or(""));
  if (auto host = part(parsed->get(), CURLUPART_HOST)) parts.host = ascii_lower(*host);
  parts.port = part(parsed->get(), CURLUPART_PORT).value_or("");
  parts.path = part(parsed->get(), CURLUPART_PATH).value_or("");
  parts.fragment = part(parsed->get(), CURLUPART_FRAGMENT).value_or("");
  return parts;
}

std::optional<std::string> url_host(std::string_view url) {
  auto parts = url_parts(url);
  if (!parts) return std::nullopt;
  return std::move(parts->host);
}

Result<std::string> resolved_url(std::string_view base, std::string_view reference) {
  auto url = parse(base);
  if (!url) return fail(url.error());
  const std::string text(reference);
  // The reference is set on the base's handle, so libcurl resolves a relative one against the
  // base; an absolute one replaces it.
  if (const CURLUcode rc = curl_url_set(url->get(), CURLUPART_URL, text.c_str(), ANY_SCHEME); rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));
  auto whole = part(url->get(), CURLUPART_URL);
  if (!whole) return fail(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  return std::move(*whole);
}

std::optional<std::string> decoded_url_path(std::string_view url) {
  const auto parsed = parse(url);
  if (!parsed) return std::nullopt;
  return part(parsed->get(), CURLUPART_PATH, CURLU_URLDECODE);
}

std::string form_decode(std::string_view text) {
  std::string plus_as_space(text);
  // '+' is turned into a space before unescaping, so an encoded "%2B" still decodes to '+'.
  std::ranges::replace(plus_as_space, '+', ' ');
  int length = 0;
  const CurlText decoded(
      curl_easy_unescape(nullptr, plus_as_space.data(), static_cast<int>(plus_as_space.size()), &length));
  // A null result from libcurl gives an empty string.
  if (!decoded) return {};
  const std::string_view bytes(decoded.get(), static_cast<std::size_t>(length));
  // Text that is not valid UTF-8 is passed through utf8_to_utf16 and back.
  return is_valid_utf8(bytes) ? std::string(bytes) : utf16_to_utf8(utf8_to_utf16(bytes));
}

}  // namespace kavesk::net
