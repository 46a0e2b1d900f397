#pragma once
// Addresses are built and taken apart here only: path segments encoded one way, hosts read one way.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kavesk::net {

// A URL path segment as the URL standard encodes it (upper-case hex), so a name holding "/", "?",
// "#" or "%" stays one segment.
std::string percent_encoded_segment(std::string_view segment);

// The base followed by each "/"-separated part of the relative path, encoded as a segment.
std::string url_with_path(std::string_view base_url, std::string_view relative_path);

// The base with each segment appended to its path, encoded (a "." or ".." segment is left out), as a
// URL's segment list grows: a bare "/" takes the first segment directly, any other path gets a '/'
// before each one. Query and fragment of the base are kept. The parser's text when the base is no
// absolute URL.
Result<std::string> url_with_segments(std::string_view base_url,
                                      std::initializer_list<std::string_view> segments);

// Whether libcurl can parse the address; the parser's own text otherwise.
Status valid_url(std::string_view url);

// The pieces of an absolute address as the URL parser gives them. Any scheme is read, not only the
// ones libcurl fetches: the addresses looked at here are configuration and pages as well.
struct UrlParts {
  std::string scheme;               // lower case
  std::optional<std::string> host;  // lower case; none for an address without one
  std::string port;                 // as written; empty when none is
  std::string path;                 // still percent-encoded
  std::string fragment;             // without its '#'
};
// None when the text is no absolute URL.
std::optional<UrlParts> url_parts(std::string_view url);

// The host of an absolute address, when it has one.
std::optional<std::string> url_host(std::string_view url);

// A reference resolved against an absolute base (a reference that starts with '/' keeps the base's
// scheme, host and port and replaces the rest); the parser's text when either does not parse.
Result<std::string> resolved_url(std::string_view base, std::string_view reference);

// The path of an absolute address with its percent escapes decoded; none when it does not parse.
std::optional<std::string> decoded_url_path(std::string_view url);

// Decodes one application/x-www-form-urlencoded piece: '+' is a space, then percent escapes; bytes
// that are no UTF-8 become U+FFFD.
std::string form_decode(std::string_view text);

}  // namespace kavesk::net
