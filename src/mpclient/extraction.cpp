#include "mpclient/extraction.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/hex.hpp"
#include "core/io_error.hpp"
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
Result<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(os_error_text());
  }
}

// A file's place in the staging folder: its folder, made as needed and never reached through a link,
// and its name there.
struct StagedPlace {
  UniqueFd folder;
  std::string name;
};

Result<StagedPlace> staged_place(int staging, const fs::path& relative) {
  auto folder = make_folders_below(staging, relative.parent_path());
  if (!folder) return fail(io_error_text(folder.error()));
  return StagedPlace{std::move(*folder), relative.filename().string()};
}

// A new file at the place; one that an earlier attempt or a repeated entry wrote there goes first.
Result<OutputFile> create_target_file(const StagedPlace& place) {
  if (::unlinkat(place.folder.get(), place.name.c_str(), 0) != 0 && errno != ENOENT)
    return fail(os_error_text());
  auto fd = create_file_at(place.folder.get(), place.name);
  if (!fd) return fail(io_error_text(fd.error()));
  return OutputFile(std::move(*fd));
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

// libzip reads the archive through a copy of the descriptor (from the file's first byte), so the file
// the caller hashed is the file unpacked.
Result<ZipArchive> open_archive(int fd) {
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return fail(os_error_text());
  int code = 0;
  zip_t* archive = zip_fdopen(copy.get(), 0, &code);
  if (archive == nullptr) return fail(ZipErrorHolder(code).text());
  (void)copy.release();  // libzip closes it with the archive
  return ZipArchive(archive);
}

// --- entry names as the archive records them

bool read_exactly_at(int fd, std::uint64_t offset, char* buffer, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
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

// One central directory entry as the archive records it (zip64 values already taken in).
struct RecordedEntry {
  std::string name;  // byte for byte
  std::uint64_t local_offset = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
};

struct RecordedDirectory {
  std::uint64_t offset = 0;
  std::vector<RecordedEntry> entries;
};

constexpr std::uint64_t ZIP64_MARK = 0xFFFFFFFF;

// The zip64 extra field holds, in this order, each of the three values whose 32-bit field is full.
bool take_zip64_values(std::string_view extra, RecordedEntry& entry) {
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const auto id = little_endian(extra.data() + at, 2);
    const auto length = static_cast<std::size_t>(little_endian(extra.data() + at + 2, 2));
    if (at + 4 + length > extra.size()) return false;
    if (id == 0x0001) {
      std::size_t field = at + 4;
      for (std::uint64_t* value : {&entry.size, &entry.compressed, &entry.local_offset}) {
        if (*value != ZIP64_MARK) continue;
        if (field + 8 > at + 4 + length) return false;
        *value = little_endian(extra.data() + field, 8);
        field += 8;
      }
      return true;
    }
    at += 4 + length;
  }
  return entry.size != ZIP64_MARK && entry.compressed != ZIP64_MARK && entry.local_offset != ZIP64_MARK;
}

// The central directory that an end record at `end_offset` leads to, read as libzip reads one: a
// zip64 locator right before the end record takes its values from the zip64 end record, and the
// entries must fill the directory's stated size exactly.
std::optional<RecordedDirectory> directory_from_end_record(int fd, std::uint64_t end_offset,
                                                           const char* end) {
  std::uint64_t count = little_endian(end + 10, 2);
  std::uint64_t size = little_endian(end + 12, 4);
  std::uint64_t offset = little_endian(end + 16, 4);
  char locator[20];
  if (end_offset >= 20 && read_exactly_at(fd, end_offset - 20, locator, 20) &&
      std::string_view(locator, 4) == std::string_view("PK\6\7", 4)) {
    char end64[56];
    if (!read_exactly_at(fd, little_endian(locator + 8, 8), end64, 56) ||
        std::string_view(end64, 4) != std::string_view("PK\6\6", 4))
      return std::nullopt;
    count = little_endian(end64 + 32, 8);
    size = little_endian(end64 + 40, 8);
    offset = little_endian(end64 + 48, 8);
  }
  if (count > MAX_PACKAGE_ENTRIES || offset > end_offset || size > end_offset - offset) return std::nullopt;
  RecordedDirectory directory{offset, {}};
  directory.entries.reserve(static_cast<std::size_t>(count));
  const std::uint64_t directory_end = offset + size;
  while (offset < directory_end) {
    char header[46];
    if (directory.entries.size() == count || directory_end - offset < 46 ||
        !read_exactly_at(fd, offset, header, 46) ||
        std::string_view(header, 4) != std::string_view("PK\1\2", 4))
      return std::nullopt;
    const auto name_length = static_cast<std::size_t>(little_endian(header + 28, 2));
    const auto extra_length = static_cast<std::size_t>(little_endian(header + 30, 2));
    const auto record_length = 46 + name_length + extra_length + little_endian(header + 32, 2);
    if (record_length > directory_end - offset) return std::nullopt;
    RecordedEntry entry;
    entry.method = static_cast<std::uint16_t>(little_endian(header + 10, 2));
    entry.crc = static_cast<std::uint32_t>(little_endian(header + 16, 4));
    entry.compressed = little_endian(header + 20, 4);
    entry.size = little_endian(header + 24, 4);
    entry.local_offset = little_endian(header + 42, 4);
    entry.name.resize(name_length);
    std::string extra(extra_length, '\0');
    if (!read_exactly_at(fd, offset + 46, entry.name.data(), name_length) ||
        !read_exactly_at(fd, offset + 46 + name_length, extra.data(), extra_length) ||
        !take_zip64_values(extra, entry))
      return std::nullopt;
    directory.entries.push_back(std::move(entry));
    offset += record_length;
  }
  if (directory.entries.size() != count) return std::nullopt;
  return directory;
}

// Every central directory that an end record in the archive's tail leads to. libzip takes one of
// them by rules of its own (the first it finds, or another that looks more consistent); the caller
// finds the ones libzip may have read by comparing them with what libzip reports.
std::vector<RecordedDirectory> recorded_directories(int fd) {
  std::vector<RecordedDirectory> found;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size < 22) return found;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
  const std::uint64_t tail_size = std::min<std::uint64_t>(size, 22 + 0xFFFF);
  std::string tail(tail_size, '\0');
  if (!read_exactly_at(fd, size - tail_size, tail.data(), tail.size())) return found;
  for (std::size_t at = 0; (at = tail.find(std::string_view("PK\5\6", 4), at)) != std::string::npos; ++at) {
    if (tail.size() - at < 22) break;
    // libzip passes over an end record whose comment would run past the end of the file.
    if (little_endian(tail.data() + at + 20, 2) > tail.size() - at - 22) continue;
    if (auto directory = directory_from_end_record(fd, size - tail_size + at, tail.data() + at))
      found.push_back(std::move(*directory));
  }
  return found;
}

// libzip hands out each name with its NUL bytes turned into spaces.
std::string as_libzip_names_it(std::string name) {
  std::ranges::replace(name, '\0', ' ');
  return name;
}

// The recorded directory says what libzip reported for every entry.
bool agrees_with_libzip(zip_t* archive, const RecordedDirectory& directory) {
  if (directory.entries.size() != static_cast<std::uint64_t>(zip_get_num_entries(archive, 0))) return false;
  for (std::size_t i = 0; i < directory.entries.size(); ++i) {
    const RecordedEntry& recorded = directory.entries[i];
    zip_stat_t seen;
    if (zip_stat_index(archive, i, ZIP_FL_ENC_RAW, &seen) != 0 || seen.name == nullptr) return false;
    if (as_libzip_names_it(recorded.name) != seen.name || recorded.size != seen.size ||
        recorded.compressed != seen.comp_size || recorded.crc != seen.crc ||
        recorded.method != static_cast<std::uint16_t>(seen.comp_method))
      return false;
  }
  return true;
}

std::string inconsistent_archive_text() {
  return ZipErrorHolder(ZIP_ER_INCONS).text();
}

// Each entry's local header must begin with its signature, and the local records (header and data)
// must neither overlap one another nor run into the directory: an archive whose entries share their
// bytes unpacks to far more than it holds.
Status check_local_records(int fd, const RecordedDirectory& directory) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // [start, end) of each local record
  for (const RecordedEntry& entry : directory.entries) {
    char header[30];
    if (entry.local_offset > directory.offset || entry.compressed > directory.offset ||
        !read_exactly_at(fd, entry.local_offset, header, 30) ||
        std::string_view(header, 4) != std::string_view("PK\3\4", 4))
      return fail(inconsistent_archive_text());
    const std::uint64_t length = 30 + little_endian(header + 26, 2) + little_endian(header + 28, 2);
    spans.emplace_back(entry.local_offset, entry.local_offset + length + entry.compressed);
  }
  std::ranges::sort(spans);
  std::uint64_t free_from = 0;
  for (const auto& [start, end] : spans) {
    if (start < free_from || end > directory.offset) return fail(inconsistent_archive_text());
    free_from = end;
  }
  return {};
}

// The checks libzip does not make, on the central directory that libzip reads: no name holds a NUL
// byte, and the local records are sound. When the tail holds look-alike directories, every one that
// matches what libzip reports must pass; an archive where none matches is refused.
Status check_recorded_directory(int fd, zip_t* archive) {
  bool found = false;
  for (const RecordedDirectory& directory : recorded_directories(fd)) {
    if (!agrees_with_libzip(archive, directory)) continue;
    found = true;
    for (const RecordedEntry& entry : directory.entries) {
      if (entry.name.find('\0') != std::string::npos) return fail("Пакет клиента содержит небезопасный путь");
    }
    if (auto sound = check_local_records(fd, directory); !sound) return sound;
  }
  if (!found) return fail(inconsistent_archive_text());
  return {};
}

// The bytes the package unpacks to, as its directory states them; an entry never gives more than
// its stated size (copy_entry holds it to that).
Status check_unpacked_total(zip_t* archive, std::uint64_t limit, const RoomCheck& room) {
  std::uint64_t total = 0;
  for (zip_int64_t i = 0, n = zip_get_num_entries(archive, 0); i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
      return fail(zip_error_text(zip_get_error(archive)));
    if (st.size > limit - total) return fail("Пакет клиента слишком велик после распаковки");
    total += st.size;
  }
  if (room) return room(total);
  return {};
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

// Copies the entry's data, never more than its stated size: data that goes on past it is refused
// after one byte too many, as libzip would refuse it at its end.
Status copy_entry(zip_file_t* entry, std::uint64_t size, OutputFile& out) {
  std::vector<char> buffer(COPY_BLOCK);
  for (std::uint64_t copied = 0;;) {
    const auto room = std::min<std::uint64_t>(buffer.size(), size + 1 - copied);
    const zip_int64_t n = zip_fread(entry, buffer.data(), room);
    if (n < 0) return fail(zip_error_text(zip_file_get_error(entry)));
    if (n == 0) return {};
    copied += static_cast<std::uint64_t>(n);
    if (copied > size) return fail(inconsistent_archive_text());
    if (auto written = out.write({buffer.data(), static_cast<std::size_t>(n)}); !written) return written;
  }
}

// The methods a client package may use; libzip would also decode others (bzip2).
bool allowed_method(zip_int32_t method) {
  return method == ZIP_CM_STORE || method == ZIP_CM_DEFLATE;
}

Status extract_entry(zip_t* archive, zip_uint64_t index, int staging) {
  zip_stat_t st;
  if (zip_stat_index(archive, index, 0, &st) != 0) return fail(zip_error_text(zip_get_error(archive)));
  if (!allowed_method(st.comp_method)) return fail(ZipErrorHolder(ZIP_ER_COMPNOTSUPP).text());
  ZipEntry entry(zip_fopen_index(archive, index, 0));
  if (!entry) return fail(zip_error_text(zip_get_error(archive)));
  const std::string_view name = st.name != nullptr ? st.name : "";
  const auto relative = enclosed_entry_path(name);
  if (!relative) return fail("Пакет клиента содержит небезопасный путь");
  if (names_a_folder(name)) {
    if (auto made = make_folders_below(staging, *relative); !made) return fail(io_error_text(made.error()));
    return {};
  }
  if (is_symbolic_link(archive, index)) return fail("Пакет клиента содержит символическую ссылку");
  auto place = staged_place(staging, *relative);
  if (!place) return fail(place.error());
  auto out = create_target_file(*place);
  if (!out) return fail(out.error());
  if (auto copied = copy_entry(entry.get(), st.size, *out); !copied) return copied;
  return out->close();
}

bool regular_file_below(int folder, const fs::path& relative) {
  auto parent = open_folder_below(folder, relative.parent_path());
  struct stat info {};
  return parent && ::fstatat(parent->get(), relative.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(info.st_mode);
}

Status check_required_files(int staging) {
  for (const auto required : REQUIRED_CLIENT_FILES) {
    if (!regular_file_below(staging, fs::path(required)))
      return fail(format_text("В пакете клиента отсутствует {}", {required}));
  }
  return {};
}

Result<std::uint64_t> copy_stored(int in, OutputFile& out) {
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
Result<std::uint64_t> copy_inflated(int in, OutputFile& out, std::uint64_t limit) {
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

// Reads from the file's first byte with pread, which leaves the descriptor's position alone.
Result<std::string> sha256_of(int fd) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return fail("SHA-256 is not available");
  std::vector<char> block(HASH_BLOCK);
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, block.data(), block.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text());
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return hex_text(std::span<const unsigned char>(digest, length));
}

}  // namespace

Result<std::string> sha256_file(const fs::path& path) {
  auto fd = open_for_reading(path);
  if (!fd) return fail(fd.error());
  return sha256_of(fd->get());
}

Result<std::string> sha256_of_file(int fd) {
  return sha256_of(fd);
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
  // A drive may hide in any component ("a/C:x"): on Windows joining a path with a drive drops what came
  // before it. No file of a client has a colon in its name (the index refuses one), so none is taken.
  if (name.find(':') != std::string_view::npos) return std::nullopt;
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

Status extract_client_package(int archive_fd, int staging, std::uint64_t unpacked_limit,
                              const RoomCheck& room) {
  auto archive = open_archive(archive_fd);
  if (!archive) return fail(archive.error());
  const zip_int64_t entries = zip_get_num_entries(archive->get(), 0);
  if (entries < 0) return fail(zip_error_text(zip_get_error(archive->get())));
  if (static_cast<std::uint64_t>(entries) > MAX_PACKAGE_ENTRIES)
    return fail("Пакет клиента содержит слишком много файлов");
  if (auto sound = check_recorded_directory(archive_fd, archive->get()); !sound) return sound;
  if (auto bounded = check_unpacked_total(archive->get(), unpacked_limit, room); !bounded) return bounded;
  for (zip_int64_t i = 0; i < entries; ++i) {
    if (auto done = extract_entry(archive->get(), static_cast<zip_uint64_t>(i), staging); !done) return done;
  }
  return check_required_files(staging);
}

Status extract_verified_zip_entry(const IndexedFile& entry, int raw_data, int staging) {
  const auto relative = enclosed_entry_path(entry.path);
  if (!relative) return fail("Пакет клиента содержит небезопасный путь");
  auto place = staged_place(staging, *relative);
  if (!place) return fail(place.error());
  auto out = create_target_file(*place);
  if (!out) return fail(out.error());
  std::uint64_t count = 0;
  if (entry.compressedSize != 0) {
    if (::lseek(raw_data, 0, SEEK_SET) != 0) return fail(os_error_text());
    auto copied = entry.method == ZipMethod::stored ? copy_stored(raw_data, *out)
                                                    : copy_inflated(raw_data, *out, entry.size);
    if (!copied) return fail(copied.error());
    count = *copied;
  }
  if (auto closed = out->close(); !closed) return closed;
  if (count != entry.size) return fail(std::string(CONTENT_MISMATCH));
  const UniqueFd written(
      ::openat(place->folder.get(), place->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!written) return fail(os_error_text());
  auto digest = sha256_of(written.get());
  if (!digest) return fail(digest.error());
  if (!same_digest(*digest, entry.sha256)) return fail(std::string(CONTENT_MISMATCH));
  return {};
}

}  // namespace kavesk::mpclient
