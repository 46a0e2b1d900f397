#pragma once
// Small text helpers shared by every subsystem. Text is UTF-8 in std::string throughout.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavesk {

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The length of the text in UTF-16 code units, as Windows counts path lengths. Each invalid byte of
// a malformed text counts as one unit (it would become U+FFFD).
std::size_t utf16_length(std::string_view text);

// UTF-8 <-> UTF-16LE code units. Invalid input becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

// Trims at both ends the characters of Unicode's White_Space property (ASCII tab to carriage return
// and space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_unicode(std::string_view text);
// The leading half of trim_unicode, for callers that peel a text from the front step by step.
std::string_view trim_unicode_start(std::string_view text);

// Trims ASCII white space at both ends.
std::string_view trim_ascii(std::string_view text);

std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);

// Replaces each "{}" in turn by the next argument: the way the launcher's texts are written.
std::string format_text(std::string_view pattern, std::initializer_list<std::string_view> args);

// Lowercases by Unicode's simple case mapping (Cyrillic included). Invalid bytes pass unchanged.
std::string unicode_lower(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// The first `count` Unicode characters of the text (never splits a character).
std::string first_chars(std::string_view text, std::size_t count);

}  // namespace kavesk
