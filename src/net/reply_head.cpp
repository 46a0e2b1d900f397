/*
 * Parses response-head values strictly: byte counts, Content-Range, the announced body length,
 * encoding and header lookup. parse_byte_count underlies both length readers, so empty text, any
 * non-digit or a 64-bit overflow makes the whole value unreadable instead of partly read. Header
 * names are compared without regard to ASCII case, in the order the headers arrived.
 */
#include "net/reply_head.hpp"

#include <limits>

#include "core/text.hpp"

namespace kavesk::net {

std::optional<std::uint64_t> parse_byte_count(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit stays within max exactly when value <= (max - digit) / 10; for value
    // 1844674407370955161 digit 5 passes, giving the maximum 18446744073709551615, while digit 6
    // fails.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<ContentRange> parse_content_range(std::string_view text) {
  constexpr std::string_view unit = "bytes ";
  if (!text.starts_with(unit)) return std::nullopt;
  text.remove_prefix(unit.size());
  const auto dash = text.find('-');
  const auto slash = text.find('/');
  // Uses the first dash and slash: "bytes 0-99/200" gives 0, 99 and 200, while "bytes 5/10-20" has
  // its slash first and is refused.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  const auto first = parse_byte_count(text.substr(0, dash));
  const auto last = parse_byte_count(text.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *first > *last) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  const auto complete = text.substr(slash + 1);
  if (complete != "*") {
    range.complete = parse_byte_count(complete);
    // The complete size must lie past LAST: "bytes 0-99/100" passes, "bytes 0-99/99" does not.
    if (!range.complete || *range.complete <= *last) return std::nullopt;
  }
  return range;
}

std::optional<std::uint64_t> announced_length(const Headers& headers) {
  std::optional<std::uint64_t> length;
  for (const auto& [key, value] : headers) {
    // A Transfer-Encoding anywhere voids the length, even after a Content-Length already read.
    if (iequals_ascii(key, "Transfer-Encoding")) return std::nullopt;
    if (!iequals_ascii(key, "Content-Length")) continue;
    const auto read = parse_byte_count(value);
    if (!read || (length && *length != *read)) return std::nullopt;
    length = read;
  }
  return length;
}

bool identity_encoded(const Headers& headers) {
  for (const auto& [key, value] : headers) {
    if (iequals_ascii(key, "Content-Encoding") && !iequals_ascii(trim_ascii(value), "identity")) return false;
  }
  return true;
}

std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals_ascii(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace kavesk::net
