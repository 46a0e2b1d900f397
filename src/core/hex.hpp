#pragma once
// Bytes as lower-case hexadecimal, the form digests are written and compared in.

#include <span>
#include <string>

namespace kavesk {

inline std::string hex_text(std::span<const unsigned char> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 0x0f];
  }
  return out;
}

}  // namespace kavesk
