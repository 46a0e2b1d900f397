#pragma once
// Addresses are built and taken apart here only: path segments encoded one way, hosts read one way.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kavesk::net {

// A URL path segment as the URL standard encodes it (upper-case hex), so a name holding "/", "?",
// "#" or "%" stays one segment.
std::string percent_encoded_segment(std::string_view segment);

// The base followed by each "/"-separated part of the relative path, encoded as a segment.
std::string url_with_path(std::string_view base_url, std::string_view relative_path);

// Whether libcurl can parse the address; the parser's own text otherwise.
Status valid_url(std::string_view url);

// The lower-cased scheme and host of an absolute address, the port when one is written; empty
// strings when it does not parse.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};
UrlParts url_parts(std::string_view url);

// An address resolved against the one it came from (a Location header); empty when it does not parse.
std::string resolved_url(std::string_view base, std::string_view reference);

}  // namespace kavesk::net
