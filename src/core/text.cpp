/*
 * UTF-8 helpers built on one decoder that reads a code point and, on any malformed sequence, steps
 * a single byte and yields nothing. Every routine loops that decoder over the text and decides per
 * step whether to reject, count, replace with U+FFFD or copy raw bytes. Encoding back goes through
 * append_utf8. UTF-16 conversion pairs and splits surrogates by hand. The ASCII helpers and
 * format_text work on bytes alone.
 */
#include "core/text.hpp"

#include <locale.h>
#include <clocale>
#include <cwctype>

#include <algorithm>
#include <array>

namespace kavesk {
namespace {

// Decodes one code point at `pos`; on malformed input gives nullopt and advances by one byte.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  // len is the sequence's byte count, cp starts from the lead byte's payload bits, and min is the
  // smallest code point that needs len bytes.
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // For example, lead byte 0xC3 gives len 2 and cp 3.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is malformed.
  if (pos + len > s.size()) {
    ++pos;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    // Each continuation byte must have the form 10xxxxxx.
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return std::nullopt;
    }
    // For C3 A9: (3 << 6) | 0x29 gives 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below 0x80), UTF-16 surrogates, and values past
  // U+10FFFF (F4 90 80 80 gives 0x110000).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += len;
  return cp;
}

// Picks the shortest form by range; for U+00E9 it writes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The U+2000 to U+200A run of spaces is checked as a range rather than as cases.
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!decode_utf8(text, pos)) return false;
  }
  return true;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto cp = decode_utf8(text, pos);
    // An invalid byte counts as one unit, matching the single U+FFFD that utf8_to_utf16 writes for
    // it.
    units += (cp && *cp >= 0x10000) ? 2 : 1;
  }
  return units;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = decode_utf8(text, pos).value_or(0xFFFD);
    if (cp >= 0x10000) {
      // U+1F600 gives 0xF600 after subtracting 0x10000, split into D83D and DE00.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Inverse of the split: D83D DE00 gives back 0x1F600. Both units are consumed.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A lone or reversed surrogate has no code point, so it becomes U+FFFD.
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
  }
  return out;
}

std::string_view trim_unicode_start(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    const auto cp = decode_utf8(text, next);
    // An invalid byte also stops the trim, because it counts as content.
    if (!cp || !is_unicode_space(*cp)) break;
    start = next;
  }
  return text.substr(start);
}

std::string_view trim_unicode(std::string_view text) {
  text = trim_unicode_start(text);
  // Trailing: find the last non-space character by a forward scan (UTF-8 is not cheap to walk back).
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto cp = decode_utf8(text, pos);
    // end moves past each non-space or invalid step. For "a  " it stays at 1.
    if (!cp || !is_unicode_space(*cp)) end = pos;
  }
  return text.substr(0, end);
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view spaces = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(spaces);
  // Text made only of spaces, or empty text, gives an empty view.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(spaces);
  return text.substr(first, last - first + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // Comparing sizes first skips building the lowercase copies when the lengths differ.
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

std::string format_text(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    const auto hole = pattern.find("{}", pos);
    // Holes beyond the arguments stay literal, and arguments beyond the holes are dropped: "{} of
    // {}" with only "3" gives "3 of {}".
    if (hole == std::string_view::npos || arg == args.end()) {
      out.append(pattern.substr(pos));
      break;
    }
    out.append(pattern.substr(pos, hole - pos));
    out.append(*arg++);
    // There is no escape, so a literal "{}" in a pattern is always treated as a hole.
    pos = hole + 2;
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  // glibc's C.UTF-8 locale carries the full Unicode case tables, whatever locale the process runs in.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto cp = decode_utf8(text, pos);
    if (!cp) {
      // The raw invalid byte is copied as is.
      out.append(text.substr(start, pos - start));
    } else if (*cp < 0x80) {
      out += static_cast<char>(*cp >= 'A' && *cp <= 'Z' ? *cp + 32 : *cp);
    } else {
      const wint_t lower = utf8 != static_cast<locale_t>(0) ? towlower_l(static_cast<wint_t>(*cp), utf8)
                                                            : static_cast<wint_t>(*cp);
      append_utf8(out, static_cast<char32_t>(lower));
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto cp = decode_utf8(text, pos);
    append_utf8(out, cp ? *cp : U'\uFFFD');
  }
  return out;
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  // An invalid byte counts as one character. The cut always falls on a step boundary of the
  // decoder.
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) decode_utf8(text, pos);
  return std::string(text.substr(0, pos));
}

}  // namespace kavesk
