#pragma once
// A Windows program image small enough to build in a test, for the version readers.

#include <cstdint>
#include <string>

#include "support/little_endian.hpp"

namespace kavesk::test {

// A minimal PE32+ image: headers, one .rsrc section, and a version resource holding the version.
inline std::string small_pe(std::uint8_t linker_minor, std::uint32_t file_version_ms) {
  std::string b(0x400, '\0');
  const auto put16 = [&](std::size_t at, std::uint16_t v) { test::put16(b, at, v); };
  const auto put32 = [&](std::size_t at, std::uint32_t v) { test::put32(b, at, v); };
  b[0] = 'M';
  b[1] = 'Z';
  put32(60, 0x80);
  b.replace(0x80, 4, std::string("PE\0\0", 4));
  put16(0x84 + 2, 1);     // one section
  put16(0x84 + 16, 240);  // optional header size
  const std::size_t opt = 0x98;
  put16(opt, 0x20b);
  b[opt + 2] = 14;
  b[opt + 3] = static_cast<char>(linker_minor);
  put32(opt + 108, 16);              // directories
  put32(opt + 112 + 2 * 8, 0x1000);  // resources at this RVA
  const std::size_t section = opt + 240;
  b.replace(section, 5, ".rsrc");
  put32(section + 8, 0x200);
  put32(section + 12, 0x1000);
  put32(section + 16, 0x200);
  put32(section + 20, 0x200);
  // Resource tree at file 0x200: type 16 -> id 1 -> language -> data entry.
  const std::size_t r = 0x200;
  put16(r + 14, 1);
  put32(r + 16, 16);
  put32(r + 20, 0x80000018);
  put16(r + 0x18 + 14, 1);
  put32(r + 0x18 + 16, 1);
  put32(r + 0x18 + 20, 0x80000030);
  put16(r + 0x30 + 14, 1);
  put32(r + 0x30 + 16, 0x409);
  put32(r + 0x30 + 20, 0x48);
  put32(r + 0x48, 0x1060);  // data RVA
  put32(r + 0x48 + 4, 92);
  const std::size_t v = r + 0x60;
  put16(v, 92);
  put16(v + 2, 52);
  const std::u16string key = u"VS_VERSION_INFO";
  for (std::size_t i = 0; i < key.size(); ++i) put16(v + 6 + 2 * i, key[i]);
  put32(v + 40, 0xFEEF04BD);
  put32(v + 48, file_version_ms);
  return b;
}

}  // namespace kavesk::test
