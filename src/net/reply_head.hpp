#pragma once
// The one reader of the body-length headers: strict digits only (no sign, blanks or trailing text),
// so a length the launcher compares or reserves for is exactly what the server wrote.

#include <cstdint>
#include <optional>
#include <string_view>

#include "net/http.hpp"

namespace kavesk::net {

// A decimal byte count: digits only, fitting 64 bits.
std::optional<std::uint64_t> parse_byte_count(std::string_view text);

// "bytes FIRST-LAST/COMPLETE" (COMPLETE may be "*"), with FIRST <= LAST.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> complete;
  friend bool operator==(const ContentRange&, const ContentRange&) = default;
};
std::optional<ContentRange> parse_content_range(std::string_view text);

// The body length the head announces: its one Content-Length (repeats of the same value count as
// one); none when the body is chunked, the length is missing, unreadable or given twice differently.
std::optional<std::uint64_t> announced_length(const Headers& headers);

// Whether the body arrives as sent: no Content-Encoding, or only "identity".
bool identity_encoded(const Headers& headers);

// The first header of that name (ASCII case-insensitive).
std::optional<std::string> header_value(const Headers& headers, std::string_view name);

}  // namespace kavesk::net
