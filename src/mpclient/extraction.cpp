#include "mpclient/extraction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/io_error.hpp"
#include "core/hex.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "mpclient/output_file.hpp"

namespace kavesk::mpclient {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t HASH_BLOCK = 64 * 1024;
constexpr std::size_t COPY_BLOCK = 8 * 1024;
constexpr std::size_t INFLATE_INPUT_BLOCK = 32 * 1024;

constexpr std::string_view CONTENT_MISMATCH = "Содержимое файла не совпадает с манифестом";

std::string os_error_text() {
  return io_error_text(last_os_error());
}

Result<UniqueFd> open_for_reading(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text());
  return UniqueFd(fd);
}

// Reads up to `size` bytes; an interrupted read is tried again. Zero means end of file.
Result<std::size_t> read_some(const UniqueFd& fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(os_error_text());
  }
}

Status create_parent_folders(const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(io_error_text(ec));
  return {};
}

Result<OutputFile> create_target_file(const fs::path& target) {
  if (auto made = create_parent_folders(target); !made) return fail(made.error());
  return OutputFile::create(target);
}

struct ZipDeleter {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipDeleter>;

struct ZipFileDeleter {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipEntry = std::unique_ptr<zip_file_t, ZipFileDeleter>;

struct ZipErrorHolder {
  zip_error_t error;
  explicit ZipErrorHolder(int code) { zip_error_init_with_code(&error, code); }
  ~ZipErrorHolder() { zip_error_fini(&error); }
  std::string text() { return zip_error_strerror(&error); }
};

std::string zip_error_text(zip_error_t* error) {
  // The CRC is checked at the end of each entry; the player's text names it as the format does.
  if (zip_error_code_zip(error) == ZIP_ER_CRC) return "Invalid checksum";
  return zip_error_strerror(error);
}

Result<ZipArchive> open_archive(const fs::path& path) {
  // Opened once by hand first: a file that cannot be opened reads as the system's error, not libzip's.
  if (auto readable = open_for_reading(path); !readable) return fail(readable.error());
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) return fail(ZipErrorHolder(code).text());
  return ZipArchive(archive);
}

// --- entry names as the archive records them

bool read_exactly_at(const UniqueFd& fd, std::uint64_t offset, char* buffer, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::pread(fd.get(), buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::uint64_t little_endian(const char* bytes, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

// The central directory's entry names, byte for byte, found from one end record candidate.
std::optional<std::vector<std::string>> names_from_end_record(const UniqueFd& fd, std::uint64_t end_offset,
                                                              const char* end) {
  std::uint64_t count = little_endian(end + 10, 2);
  std::uint64_t offset = little_endian(end + 16, 4);
  if (count == 0xFFFF || offset == 0xFFFFFFFF) {
    // Zip64: the locator right before the end record points at the larger end record.
    char locator[20];
    if (end_offset < 20 || !read_exactly_at(fd, end_offset - 20, locator, 20) ||
        std::string_view(locator, 4) != std::string_view("PK\6\7", 4))
      return std::nullopt;
    char end64[56];
    if (!read_exactly_at(fd, little_endian(locator + 8, 8), end64, 56) ||
        std::string_view(end64, 4) != std::string_view("PK\6\6", 4))
      return std::nullopt;
    count = little_endian(end64 + 32, 8);
    offset = little_endian(end64 + 48, 8);
  }
  if (count > MAX_PACKAGE_ENTRIES) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    char header[46];
    if (!read_exactly_at(fd, offset, header, 46) || std::string_view(header, 4) != std::string_view("PK\1\2", 4))
      return std::nullopt;
    const auto name_length = static_cast<std::size_t>(little_endian(header + 28, 2));
    std::string name(name_length, '\0');
    if (!read_exactly_at(fd, offset + 46, name.data(), name.size())) return std::nullopt;
    names.push_back(std::move(name));
    offset += 46 + name_length + little_endian(header + 30, 2) + little_endian(header + 32, 2);
  }
  return names;
}

// The entry names as the archive records them, in libzip's index order. libzip hands out a name
// with each NUL byte turned into a space, so a name cut short by a NUL ("x\0y") would be written as
// "x y"; only the recorded bytes show it. The end record is looked for from the end, past any
// look-alike in the archive comment, until one leads to as many entries as libzip found. Nothing
// when none does: libzip has read the directory, and its own checks stand.
std::optional<std::vector<std::string>> recorded_entry_names(const fs::path& path, std::uint64_t entries) {
  auto fd = open_for_reading(path);
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0 || info.st_size < 22) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
  const std::uint64_t tail_size = std::min<std::uint64_t>(size, 22 + 0xFFFF);
  std::string tail(tail_size, '\0');
  if (!read_exactly_at(*fd, size - tail_size, tail.data(), tail.size())) return std::nullopt;
  for (std::size_t from = tail.size() - 22;;) {
    const auto at = tail.rfind(std::string_view("PK\5\6", 4), from);
    if (at == std::string::npos) break;
    auto names = names_from_end_record(*fd, size - tail_size + at, tail.data() + at);
    if (names && names->size() == entries) return names;
    if (at == 0) break;
    from = at - 1;
  }
  return std::nullopt;
}

constexpr zip_uint32_t UNIX_FILE_TYPE = 0170000;
constexpr zip_uint32_t UNIX_SYMLINK = 0120000;

bool is_symbolic_link(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & UNIX_FILE_TYPE) == UNIX_SYMLINK;
}

bool names_a_folder(std::string_view name) {
  return name.ends_with('/') || name.ends_with('\\');
}

Status copy_entry(zip_file_t* entry, OutputFile& out) {
  std::vector<char> buffer(COPY_BLOCK);
  for (;;) {
    const zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
    if (n < 0) return fail(zip_error_text(zip_file_get_error(entry)));
    if (n == 0) return {};
    if (auto written = out.write({buffer.data(), static_cast<std::size_t>(n)}); !written) return written;
  }
}

Status extract_entry(zip_t* archive, zip_uint64_t index, const fs::path& staging, bool name_holds_nul) {
  ZipEntry entry(zip_fopen_index(archive, index, 0));
  if (!entry) return fail(zip_error_text(zip_get_error(archive)));
  const char* raw_name = zip_get_name(archive, index, 0);
  const std::string_view name = raw_name != nullptr ? raw_name : "";
  const auto relative = enclosed_entry_path(name);
  if (!relative || name_holds_nul) return fail("Пакет клиента содержит небезопасный путь");
  const fs::path target = staging / *relative;
  if (names_a_folder(name)) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return fail(io_error_text(ec));
    return {};
  }
  if (is_symbolic_link(archive, index)) return fail("Пакет клиента содержит символическую ссылку");
  auto out = create_target_file(target);
  if (!out) return fail(out.error());
  if (auto copied = copy_entry(entry.get(), *out); !copied) return copied;
  return out->close();
}

Status check_required_files(const fs::path& staging) {
  for (const auto required : REQUIRED_CLIENT_FILES) {
    std::error_code ec;
    if (!fs::is_regular_file(staging / fs::path(required), ec))
      return fail(format_text("В пакете клиента отсутствует {}", {required}));
  }
  return {};
}

Result<std::uint64_t> copy_stored(const UniqueFd& in, OutputFile& out) {
  std::vector<char> buffer(COPY_BLOCK);
  std::uint64_t count = 0;
  for (;;) {
    auto n = read_some(in, buffer.data(), buffer.size());
    if (!n) return fail(n.error());
    if (*n == 0) return count;
    if (auto written = out.write({buffer.data(), *n}); !written) return fail(written.error());
    count += *n;
  }
}

struct InflateStream {
  z_stream stream{};
  bool ready = false;
  InflateStream() { ready = inflateInit2(&stream, -MAX_WBITS) == Z_OK; }
  ~InflateStream() {
    if (ready) inflateEnd(&stream);
  }
};

// Decodes raw Deflate and writes at most `limit` + 1 bytes: a stream that decodes to more than the
// index says shows as one byte too many, without writing the rest of it.
Result<std::uint64_t> copy_inflated(const UniqueFd& in, OutputFile& out, std::uint64_t limit) {
  InflateStream z;
  if (!z.ready) return fail("corrupt deflate stream");
  std::vector<unsigned char> input(INFLATE_INPUT_BLOCK);
  std::vector<unsigned char> output(COPY_BLOCK);
  const std::uint64_t cap = limit + 1;
  std::uint64_t count = 0;
  bool input_ended = false;
  for (;;) {
    if (z.stream.avail_in == 0 && !input_ended) {
      auto n = read_some(in, reinterpret_cast<char*>(input.data()), input.size());
      if (!n) return fail(n.error());
      input_ended = *n == 0;
      z.stream.next_in = input.data();
      z.stream.avail_in = static_cast<uInt>(*n);
    }
    const std::uint64_t room = std::min<std::uint64_t>(output.size(), cap - count);
    z.stream.next_out = output.data();
    z.stream.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z.stream, Z_NO_FLUSH);
    const std::size_t produced = room - z.stream.avail_out;
    if (produced > 0) {
      if (auto written = out.write({reinterpret_cast<char*>(output.data()), produced}); !written)
        return fail(written.error());
      count += produced;
    }
    if (rc == Z_STREAM_END || count == cap) return count;
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR) return fail("corrupt deflate stream");
    if (rc == Z_BUF_ERROR && input_ended && z.stream.avail_in == 0) return fail("incomplete deflate stream");
  }
}

}  // namespace

Result<std::string> sha256_file(const fs::path& path) {
  auto fd = open_for_reading(path);
  if (!fd) return fail(fd.error());
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return fail("SHA-256 is not available");
  std::vector<char> block(HASH_BLOCK);
  for (;;) {
    auto n = read_some(*fd, block.data(), block.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), *n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return hex_text(std::span<const unsigned char>(digest, length));
}

bool same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && iequals_ascii(a, b);
}

bool is_sha256_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<fs::path> enclosed_entry_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.starts_with('/') || name.starts_with('\\')) return std::nullopt;
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  if (drive) return std::nullopt;
  fs::path path;
  std::size_t depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
    const std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (depth == 0) return std::nullopt;
      --depth;
    } else {
      ++depth;
    }
    path /= std::string(part);
  }
  return path;
}

Status extract_client_package(const fs::path& archive_path, const fs::path& staging) {
  auto archive = open_archive(archive_path);
  if (!archive) return fail(archive.error());
  const zip_int64_t entries = zip_get_num_entries(archive->get(), 0);
  if (entries < 0) return fail(zip_error_text(zip_get_error(archive->get())));
  if (static_cast<std::uint64_t>(entries) > MAX_PACKAGE_ENTRIES)
    return fail("Пакет клиента содержит слишком много файлов");
  const auto recorded = recorded_entry_names(archive_path, static_cast<std::uint64_t>(entries));
  const bool names_known = recorded.has_value();
  for (zip_int64_t i = 0; i < entries; ++i) {
    const auto index = static_cast<std::size_t>(i);
    const bool holds_nul = names_known && (*recorded)[index].find('\0') != std::string::npos;
    if (auto done = extract_entry(archive->get(), index, staging, holds_nul); !done) return done;
  }
  return check_required_files(staging);
}

Status extract_verified_zip_entry(const IndexedFile& entry, const fs::path& raw_data,
                                  const fs::path& staging) {
  const auto relative = enclosed_entry_path(entry.path);
  if (!relative) return fail("Пакет клиента содержит небезопасный путь");
  const fs::path target = staging / *relative;
  auto out = create_target_file(target);
  if (!out) return fail(out.error());
  std::uint64_t count = 0;
  if (entry.compressedSize != 0) {
    auto in = open_for_reading(raw_data);
    if (!in) return fail(in.error());
    auto copied =
        entry.method == ZipMethod::stored ? copy_stored(*in, *out) : copy_inflated(*in, *out, entry.size);
    if (!copied) return fail(copied.error());
    count = *copied;
  }
  if (auto closed = out->close(); !closed) return closed;
  if (count != entry.size) return fail(std::string(CONTENT_MISMATCH));
  auto digest = sha256_file(target);
  if (!digest) return fail(digest.error());
  if (!same_digest(*digest, entry.sha256)) return fail(std::string(CONTENT_MISMATCH));
  return {};
}

}  // namespace kavesk::mpclient
