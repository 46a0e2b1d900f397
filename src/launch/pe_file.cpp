/*
 * Reads Windows PE files from bytes held in memory. Bytes bounds-checks every little-endian read,
 * so a truncated or malformed file yields none instead of a bad read. The linker version needs
 * only the first 1024 bytes. The file version loads the whole file: read_layout finds the resource
 * directory and the section table, version_resource walks the resource tree to the version block,
 * and fixed_file_info reads that block's fixed information. Each step returns none when a
 * structure is missing or runs past the data.
 */
#include "launch/pe_file.hpp"

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace kavesk::launch {
namespace {

constexpr std::size_t HEADER_READ = 1024;
// System DLLs are a few MiB; anything far larger is not one worth reading whole.
constexpr std::uintmax_t MAX_VERSIONED_FILE = 256ull << 20;
constexpr std::uint32_t RT_VERSION = 16;
constexpr std::uint32_t FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BD;
constexpr std::size_t FIXED_FILE_INFO_SIZE = 52;
constexpr std::size_t RESOURCE_DIRECTORY_INDEX = 2;
constexpr int MAX_RESOURCE_DEPTH = 3;

class Bytes {
 public:
  explicit Bytes(std::string data) : data_(std::move(data)) {}
  std::size_t size() const { return data_.size(); }
  // The offset is checked first, and then length is compared with size - offset, so offset +
  // length is never computed and cannot overflow.
  bool has(std::uint64_t offset, std::uint64_t length) const {
    return offset <= data_.size() && length <= data_.size() - offset;
  }
  std::optional<std::uint16_t> u16(std::uint64_t offset) const {
    if (!has(offset, 2)) return std::nullopt;
    return static_cast<std::uint16_t>(byte(offset) | (byte(offset + 1) << 8));
  }
  std::optional<std::uint32_t> u32(std::uint64_t offset) const {
    if (!has(offset, 4)) return std::nullopt;
    return static_cast<std::uint32_t>(byte(offset) | (byte(offset + 1) << 8) | (byte(offset + 2) << 16) |
                                      (static_cast<std::uint32_t>(byte(offset + 3)) << 24));
  }
  std::string_view view(std::uint64_t offset, std::size_t length) const {
    return std::string_view(data_).substr(offset, length);
  }
  std::uint32_t byte(std::uint64_t offset) const { return static_cast<unsigned char>(data_[offset]); }

 private:
  std::string data_;
};

std::optional<std::string> read_prefix(const std::filesystem::path& file, std::size_t limit) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(limit, '\0');
  in.read(data.data(), static_cast<std::streamsize>(limit));
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

std::optional<std::uint32_t> pe_header_offset(const Bytes& bytes) {
  // The DOS header is 64 bytes long, and its field at offset 60 gives the offset of the PE
  // signature.
  if (bytes.size() < 64) return std::nullopt;
  auto e = bytes.u32(60);
  if (!e || !bytes.has(*e, 4) || bytes.view(*e, 4) != std::string_view("PE\0\0", 4)) return std::nullopt;
  return e;
}

struct Section {
  std::uint32_t virtual_address, virtual_size, raw_size, raw_offset;
};

struct PeLayout {
  std::vector<Section> sections;
  std::uint32_t resource_rva = 0;

  std::optional<std::uint64_t> file_offset(std::uint32_t rva) const {
    for (const auto& s : sections) {
      // A section covers the larger of its virtual and raw sizes, and an RVA in the part past the
      // raw data has no bytes in the file. With virtual address 0x1000 and raw offset 0x400, RVA
      // 0x1234 maps to file offset 0x634.
      const std::uint32_t span = std::max(s.virtual_size, s.raw_size);
      if (rva >= s.virtual_address && rva - s.virtual_address < span) {
        const std::uint32_t inside = rva - s.virtual_address;
        if (inside >= s.raw_size) return std::nullopt;
        return std::uint64_t{s.raw_offset} + inside;
      }
    }
    return std::nullopt;
  }
};

std::optional<PeLayout> read_layout(const Bytes& bytes) {
  auto e = pe_header_offset(bytes);
  if (!e) return std::nullopt;
  // The COFF header follows the four-byte signature. Its section count sits at +2 and the optional
  // header's size at +16, and the optional header starts at +20.
  const std::uint64_t coff = *e + 4ull;
  auto section_count = bytes.u16(coff + 2);
  auto optional_size = bytes.u16(coff + 16);
  const std::uint64_t optional_header = coff + 20;
  auto magic = bytes.u16(optional_header);
  if (!section_count || !optional_size || !magic) return std::nullopt;
  std::uint64_t directories = 0;
  std::uint64_t count_at = 0;
  // PE32 and PE32+ place the data directory count, and the directories after it, at different
  // offsets.
  if (*magic == 0x10b) {
    count_at = optional_header + 92;
    directories = optional_header + 96;
  } else if (*magic == 0x20b) {
    count_at = optional_header + 108;
    directories = optional_header + 112;
  } else {
    return std::nullopt;
  }
  auto directory_count = bytes.u32(count_at);
  // The resource directory is the third 8-byte data directory entry, so at least three entries
  // must be present.
  if (!directory_count || *directory_count <= RESOURCE_DIRECTORY_INDEX) return std::nullopt;
  auto resource_rva = bytes.u32(directories + RESOURCE_DIRECTORY_INDEX * 8);
  if (!resource_rva || *resource_rva == 0) return std::nullopt;
  PeLayout layout;
  layout.resource_rva = *resource_rva;
  // The section table starts right after the optional header's declared size and is made of
  // 40-byte entries.
  const std::uint64_t table = optional_header + *optional_size;
  for (std::uint32_t i = 0; i < *section_count; ++i) {
    const std::uint64_t at = table + i * 40ull;
    auto vsize = bytes.u32(at + 8), vaddr = bytes.u32(at + 12), rsize = bytes.u32(at + 16),
         roff = bytes.u32(at + 20);
    if (!vsize || !vaddr || !rsize || !roff) return std::nullopt;
    layout.sections.push_back({*vaddr, *vsize, *rsize, *roff});
  }
  return layout;
}

// Follows the resource tree: the type RT_VERSION at the top, then the first entry at each level
// below, as the system's own lookup of the version block does.
std::optional<std::uint64_t> version_resource(const Bytes& bytes, const PeLayout& layout,
                                              std::uint32_t& data_size) {
  auto root = layout.file_offset(layout.resource_rva);
  if (!root) return std::nullopt;
  std::uint64_t directory = *root;
  for (int depth = 0; depth < MAX_RESOURCE_DEPTH; ++depth) {
    // A directory's 16-byte header ends with its named-entry and ID-entry counts, and the 8-byte
    // entries follow it.
    auto named = bytes.u16(directory + 12), ids = bytes.u16(directory + 14);
    if (!named || !ids) return std::nullopt;
    const std::uint32_t entries = *named + *ids;
    std::optional<std::uint32_t> target;
    for (std::uint32_t i = 0; i < entries; ++i) {
      const std::uint64_t entry = directory + 16 + i * 8ull;
      auto name = bytes.u32(entry), offset = bytes.u32(entry + 4);
      if (!name || !offset) return std::nullopt;
      // At the top level only an ID entry equal to RT_VERSION is taken. Lower levels take their
      // first entry.
      if (depth == 0 && (*name & 0x80000000u || *name != RT_VERSION)) continue;
      target = *offset;
      break;
    }
    if (!target) return std::nullopt;
    // Entry offsets count from the root of the resource tree. A set top bit marks a subdirectory;
    // otherwise the entry points to a data entry that holds the data's RVA and size.
    const std::uint64_t next = *root + (*target & 0x7FFFFFFFu);
    if (*target & 0x80000000u) {
      directory = next;
      continue;
    }
    auto rva = bytes.u32(next), size = bytes.u32(next + 4);
    if (!rva || !size) return std::nullopt;
    auto offset = layout.file_offset(*rva);
    if (!offset || !bytes.has(*offset, *size)) return std::nullopt;
    data_size = *size;
    return offset;
  }
  return std::nullopt;
}

std::optional<FileVersion> fixed_file_info(const Bytes& bytes, std::uint64_t block, std::uint32_t size) {
  // VS_VERSIONINFO: wLength, wValueLength, wType, the key "VS_VERSION_INFO" in UTF-16 with its NUL,
  // padding to 32 bits, then the fixed information.
  constexpr std::size_t KEY_UNITS = 16;
  auto value_length = bytes.u16(block + 2);
  if (!value_length || *value_length < FIXED_FILE_INFO_SIZE) return std::nullopt;
  // The key runs 16 UTF-16 units after the 6-byte header, reaching block + 38. Rounding up to a
  // multiple of 4, counted from the block, gives block + 40, since (38 + 3) / 4 * 4 = 40.
  std::uint64_t value = block + 6 + KEY_UNITS * 2;
  value = (value - block + 3) / 4 * 4 + block;
  // The fixed information must end within the block's declared size.
  if (value - block + FIXED_FILE_INFO_SIZE > size) return std::nullopt;
  auto signature = bytes.u32(value), ms = bytes.u32(value + 8), ls = bytes.u32(value + 12);
  // Besides the signature, only the two version words are read, at +8 and +12 of the fixed
  // information.
  if (!signature || *signature != FIXED_FILE_INFO_SIGNATURE || !ms || !ls) return std::nullopt;
  return FileVersion{*ms, *ls};
}

}  // namespace

std::optional<LinkerVersion> pe_header_linker_version(const std::filesystem::path& file) {
  auto data = read_prefix(file, HEADER_READ);
  if (!data) return std::nullopt;
  const Bytes bytes(std::move(*data));
  auto e = pe_header_offset(bytes);
  // The linker's major and minor bytes sit 26 and 27 bytes past the signature, which is two bytes
  // into the optional header.
  if (!e || !bytes.has(*e + 26ull, 2)) return std::nullopt;
  return LinkerVersion{static_cast<std::uint8_t>(bytes.byte(*e + 26ull)),
                       static_cast<std::uint8_t>(bytes.byte(*e + 27ull))};
}

std::optional<FileVersion> pe_file_version(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  // A file over 256 MiB, or one whose size cannot be read, is not loaded.
  if (ec || size > MAX_VERSIONED_FILE) return std::nullopt;
  auto data = read_prefix(file, static_cast<std::size_t>(size));
  if (!data) return std::nullopt;
  const Bytes bytes(std::move(*data));
  auto layout = read_layout(bytes);
  if (!layout) return std::nullopt;
  std::uint32_t block_size = 0;
  auto block = version_resource(bytes, *layout, block_size);
  if (!block) return std::nullopt;
  return fixed_file_info(bytes, *block, block_size);
}

}  // namespace kavesk::launch
