/*
 * Tests for the client-package extraction code: `sha256_file` and `same_digest`, then
 * `extract_client_package`, which unpacks a whole zip from an open descriptor into a held staging
 * folder, then `extract_verified_zip_entry`, which writes one entry's compressed bytes checked
 * against an index record. Archives are written with libzip through `write_zip`. Some tests then
 * patch the bytes through `ZipParts`, which splits an archive into local records and central
 * records and reassembles it with a fresh end record. Each fixture owns a TempDir and holds its
 * staging folder open, so extraction always goes through that folder's descriptor. Expected
 * failures are compared as exact `fail(...)` texts.
 */
#include "mpclient/extraction.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include "core/unique_fd.hpp"
#include "package_fixture.hpp"
#include "support/little_endian.hpp"
#include "support/temp_dir.hpp"

namespace kavesk::mpclient {
namespace {

namespace fs = std::filesystem;
using kavesk::test::read_file;
using kavesk::test::TempDir;
using kavesk::test::write_file;
using test::required_items;
using test::write_zip;
using test::ZipItem;
using ::testing::HasSubstr;

// Hex digest of empty input. It is used both for an empty file and as the index digest of a
// zero-length entry.
constexpr std::string_view EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Sha256File, GivesLowerCaseHexOfTheContent) {
  TempDir dir;
  write_file(dir / "a", "abc");
  write_file(dir / "empty", "");
  // "abc" hashes to the standard test vector, so the result is the lowercase hex of the whole
  // content.
  EXPECT_EQ(sha256_file(dir / "a"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_file(dir / "empty"), std::string(EMPTY_SHA256));
}

TEST(Sha256File, MissingFileGivesTheSystemError) {
  TempDir dir;
  auto digest = sha256_file(dir / "missing");
  ASSERT_FALSE(digest);
  // The error carries the errno in "(os error N)" form; a path that does not exist gives ENOENT.
  EXPECT_THAT(digest.error(), HasSubstr("(os error " + std::to_string(ENOENT) + ")"));
}

TEST(SameDigest, IgnoresAsciiCaseButNotLength) {
  EXPECT_TRUE(same_digest("ABCdef", "abcDEF"));
  // A prefix does not match, so the comparison does not stop at the shorter string; "abd" against
  // "abc" shows that one differing character is enough.
  EXPECT_FALSE(same_digest("abc", "abc0"));
  EXPECT_FALSE(same_digest("abd", "abc"));
}

// The file open for reading, as the download hands its archive over.
UniqueFd opened(const fs::path& path) {
  // A failed open is reported with its path, but the invalid descriptor is still returned, so the
  // call under test sees it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd) << path;
  return fd;
}

class ExtractClientPackage : public ::testing::Test {
 protected:
  Status extract(const std::vector<ZipItem>& items) {
    write_zip(archive_, items);
    // The archive is rewritten on each call, so a test can extract several times. The temporary
    // UniqueFd lives to the end of the full expression, so the descriptor closes only after
    // extraction returns.
    return extract_client_package(opened(archive_).get(), staging_folder_.get());
  }

  // Everything in the staging folder goes; the folder stays open.
  void empty_staging() const {
    // Only the contents are removed, so `staging_folder_` keeps holding the same directory;
    // `remove_all` on a link removes the link, not its target.
    for (const auto& entry : fs::directory_iterator(staging_)) fs::remove_all(entry.path());
  }

  TempDir dir_;
  fs::path archive_ = dir_ / "client.zip";
  // The staging folder sits directly inside `dir_`, so a name that climbs one level out would land
  // at `dir_/x.dll`, which the escape test checks.
  fs::path staging_ = dir_ / "KAVESK_MP.staging-7";
  // Declared after `staging_`, so it is built from an already initialised path.
  test::HeldFolder staging_folder_{staging_};
};

TEST_F(ExtractClientPackage, UnpacksStoredAndDeflatedEntriesIntoFolders) {
  auto items = required_items(ZipMethod::stored);
  // Entries 1 and 4 are switched to deflate so one archive mixes both methods.
  items[1].method = ZipMethod::deflated;
  items[4].method = ZipMethod::deflated;
  items.push_back({"citizen/common/data/", "", ZipMethod::stored, {}});
  // `..` that stays inside the folder is accepted: this entry resolves to `glue.dll` at the
  // staging root.
  items.push_back({"plugins/../glue.dll", "glue", ZipMethod::deflated, {}});
  ASSERT_TRUE(extract(items));
  // Only names and contents are compared, so the default-method items serve as the expected set.
  for (const auto& item : required_items())
    EXPECT_EQ(read_file(staging_ / item.name), item.content) << item.name;
  EXPECT_TRUE(fs::is_directory(staging_ / "citizen/common/data"));
  EXPECT_EQ(read_file(staging_ / "glue.dll"), "glue");
}

TEST_F(ExtractClientPackage, RefusesEntriesThatLeaveTheStagingFolder) {
  // Covers `..` with either separator, absolute paths, drive letters at the start and inside later
  // components, a leading backslash, and a colon stream suffix.
  for (const std::string name :
       {"../x.dll", "/etc/x.dll", "bin/../../x.dll", "..\\x.dll", "bin\\..\\..\\x.dll", "C:/x.dll", "c:x.dll",
        "\\x.dll", "a/C:x.dll", "a/C:/x.dll", "a\\c:\\x.dll", "bin/x.dll:stream"}) {
    auto items = required_items();
    // Placed first, so it is the first entry the extractor meets, ahead of every required file.
    items.insert(items.begin(), {name, "escape", ZipMethod::stored, {}});
    EXPECT_EQ(extract(items), fail("Пакет клиента содержит небезопасный путь")) << name;
    EXPECT_FALSE(fs::exists(dir_ / "x.dll")) << name;
  }
}

TEST_F(ExtractClientPackage, RefusesANameCutShortByANulByte) {
  auto items = required_items();
  // "#nul#" only marks the spot; the byte after "x" is overwritten with NUL below.
  items.push_back({"bin/x#nul#y.dll", "nul", ZipMethod::stored, {}});
  write_zip(archive_, items);
  // libzip cannot write a NUL into a name: both recorded copies (local and central) are changed.
  std::string bytes = read_file(archive_);
  int changed = 0;
  // Each hit turns "x#nul#y" into "x\0nul#y", so searching again from the same `at` no longer
  // matches there and moves on to the next copy.
  for (auto at = bytes.find("x#nul#y"); at != std::string::npos; at = bytes.find("x#nul#y", at), ++changed)
    bytes[at + 1] = '\0';
  // Exactly two copies, the local header and the central record, must be patched, or the two would
  // disagree.
  ASSERT_EQ(changed, 2);
  write_file(archive_, bytes);
  EXPECT_EQ(extract_client_package(opened(archive_).get(), staging_folder_.get()),
            fail("Пакет клиента содержит небезопасный путь"));
  // libzip shows the NUL as a space, so the file must not appear under that shown name.
  EXPECT_FALSE(fs::exists(staging_ / "bin/x nul#y.dll"));
}

// An archive written by libzip taken apart at its central directory, to build the archives libzip
// would never write: entries that share their bytes, look-alike directories in the comment.
struct ZipParts {
  std::string records;                 // the local records, from the archive's start
  std::vector<std::string> directory;  // the central records, in order

  // Little-endian read of `width` bytes at `at`; for example, bytes 34 12 with width 2 give
  // 0x1234. `at()` throws if the range runs past the end.
  static std::uint32_t le(std::string_view bytes, std::size_t at, int width) {
    std::uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return v;
  }

  explicit ZipParts(const std::string& bytes) {
    // With no archive comment, the end record is the last 22 bytes.
    const std::size_t end = bytes.size() - 22;  // libzip writes no comment
    // Offset 16 of the end record is the central directory's start; everything before it is local
    // records and data.
    std::size_t at = le(bytes, end + 16, 4);
    records = bytes.substr(0, at);
    // Offset 10 of the end record holds the total entry count.
    for (std::uint32_t i = 0, n = le(bytes, end + 10, 2); i < n; ++i) {
      // A central record is 46 fixed bytes plus the name, extra and comment lengths at 28, 30 and
      // 32; a 9-byte name with neither extra nor comment gives 55.
      const std::size_t length = 46 + le(bytes, at + 28, 2) + le(bytes, at + 30, 2) + le(bytes, at + 32, 2);
      directory.push_back(bytes.substr(at, length));
      at += length;
    }
  }

  static std::string name_of(const std::string& record) { return record.substr(46, le(record, 28, 2)); }

  static std::string renamed(std::string record, const std::string& name) {
    // The local-header offset at 42 is untouched, so a renamed copy still points at the same local
    // data.
    record.replace(46, le(record, 28, 2), name);
    kavesk::test::put16(record, 28, static_cast<std::uint16_t>(name.size()));
    return record;
  }

  std::string& record_named(const std::string& name) {
    // Dereferences the result unchecked, so the name must be present.
    return *std::ranges::find_if(directory, [&](const auto& r) { return name_of(r) == name; });
  }

  // The central records placed at `offset`, then their end record and its comment.
  static std::string directory_at(std::size_t offset, const std::vector<std::string>& central,
                                  const std::string& comment = "") {
    std::string out;
    for (const auto& record : central) out += record;
    // End-record layout: the disk numbers at 4 and 6 stay zero; the entry counts go at 8 and 10,
    // the directory size at 12, its offset at 16, and the comment length at 20.
    std::string end("PK\5\6", 4);
    end.resize(22, '\0');
    kavesk::test::put16(end, 8, static_cast<std::uint16_t>(central.size()));
    kavesk::test::put16(end, 10, static_cast<std::uint16_t>(central.size()));
    kavesk::test::put32(end, 12, static_cast<std::uint32_t>(out.size()));
    kavesk::test::put32(end, 16, static_cast<std::uint32_t>(offset));
    kavesk::test::put16(end, 20, static_cast<std::uint16_t>(comment.size()));
    return out + end + comment;
  }

  std::string bytes() const { return records + directory_at(records.size(), directory); }

  // The archive with a second directory in its comment: `look_alike` placed where the comment starts.
  std::string with_look_alike(const std::vector<std::string>& look_alike) const {
    std::size_t real_size = 0;
    for (const auto& record : directory) real_size += record.size();
    // The comment begins after the local records, the real directory and its 22-byte end record.
    // The look-alike's offset points there, so a reader that trusts the last end record finds a
    // consistent directory.
    const std::size_t comment_at = records.size() + real_size + 22;
    // The inner call builds the look-alike with its own end record, which becomes the comment;
    // that inner end record is the last thing in the file.
    return records + directory_at(records.size(), directory, directory_at(comment_at, look_alike));
  }
};

TEST_F(ExtractClientPackage, RefusesEntriesThatShareTheirBytes) {
  auto items = required_items();
  // One MiB of zeros deflates to a few bytes. The 63 extra central records point at the same local
  // data, which would unpack 64 MiB.
  items.push_back({"zeros", std::string(1 << 20, '\0'), ZipMethod::deflated, {}});
  write_zip(archive_, items);
  ZipParts parts(read_file(archive_));
  const std::string zeros = parts.record_named("zeros");
  for (int i = 1; i < 64; ++i)
    parts.directory.push_back(ZipParts::renamed(zeros, "zeros-" + std::to_string(i)));
  write_file(archive_, parts.bytes());
  EXPECT_EQ(extract_client_package(opened(archive_).get(), staging_folder_.get()),
            fail("Zip archive inconsistent"));
  // The refusal comes before anything is written.
  EXPECT_TRUE(fs::is_empty(staging_));
}

TEST_F(ExtractClientPackage, RefusesAPackageThatUnpacksToMoreThanItsLimitBeforeWriting) {
  auto items = required_items();
  items.push_back({"zeros", std::string(4 << 20, '\0'), ZipMethod::deflated, {}});
  write_zip(archive_, items);
  std::uint64_t total = 0;
  // The limit is the sum of the uncompressed contents: one byte under is refused with nothing
  // written, and exactly the sum is accepted.
  for (const auto& item : items) total += item.content.size();
  EXPECT_EQ(extract_client_package(opened(archive_).get(), staging_folder_.get(), total - 1),
            fail("Пакет клиента слишком велик после распаковки"));
  EXPECT_TRUE(fs::is_empty(staging_));
  EXPECT_TRUE(extract_client_package(opened(archive_).get(), staging_folder_.get(), total));
}

TEST_F(ExtractClientPackage, AnEntryNeverGivesMoreThanItsStatedSize) {
  auto items = required_items();
  items.push_back({"zeros", std::string(1 << 20, '\0'), ZipMethod::deflated, {}});
  write_zip(archive_, items);
  ZipParts parts(read_file(archive_));
  std::string& central = parts.record_named("zeros");
  // Offset 24 of a central record is the uncompressed size, and the local header keeps it at 22.
  // The local header is found through the offset at 42 of the central record.
  kavesk::test::put32(central, 24, 1000);
  kavesk::test::put32(parts.records, ZipParts::le(central, 42, 4) + 22, 1000);  // the local copy
  write_file(archive_, parts.bytes());
  EXPECT_EQ(extract_client_package(opened(archive_).get(), staging_folder_.get()),
            fail("Zip archive inconsistent"));
  // Output may be partly written before the stream runs past 1000 bytes, but never beyond that
  // size.
  EXPECT_LE(fs::file_size(staging_ / "zeros"), 1000u);
}

TEST_F(ExtractClientPackage, RefusesOtherMethodsAndABrokenLocalHeader) {
  // This build of libzip must be able to write bzip2, or the archive for this case could not be
  // made.
  ASSERT_TRUE(zip_compression_method_supported(ZIP_CM_BZIP2, 1));
  auto bzip2 = required_items();
  bzip2.push_back({"notes.txt", std::string(5000, 'b'), static_cast<ZipMethod>(ZIP_CM_BZIP2), {}});
  EXPECT_EQ(extract(bzip2), fail("Compression method not supported"));
  EXPECT_FALSE(fs::exists(staging_ / "notes.txt"));

  auto items = required_items();
  items.push_back({"notes.txt", "notes", ZipMethod::stored, {}});
  write_zip(archive_, items);
  ZipParts parts(read_file(archive_));
  // Only the local header's signature breaks; the central record still points at it.
  parts.records[ZipParts::le(parts.record_named("notes.txt"), 42, 4) + 3] = '\5';  // PK\3\4 -> PK\3\5
  write_file(archive_, parts.bytes());
  EXPECT_EQ(extract_client_package(opened(archive_).get(), staging_folder_.get()),
            fail("Zip archive inconsistent"));
  EXPECT_FALSE(fs::exists(staging_ / "notes.txt"));
}

// A second central directory in the archive comment, with an end record of its own: libzip reads the
// real one, and so must the check of the names.
TEST_F(ExtractClientPackage, ALookAlikeDirectoryInTheCommentNeitherHidesNorInventsANulName) {
  auto items = required_items();
  items.push_back({"x y.txt", "spaced", ZipMethod::stored, {}});
  write_zip(archive_, items);
  const std::string clean = read_file(archive_);

  // The real directory names "x\0y.txt" (libzip hands it out as "x y.txt"); the look-alike is clean.
  ZipParts hidden(clean);
  const std::vector<std::string> clean_directory = hidden.directory;
  std::string& record = hidden.record_named("x y.txt");
  // Byte 47 is the second name byte, the space. In the local header the name starts at 30, so +1
  // is the same byte.
  record[47] = '\0';
  hidden.records[ZipParts::le(record, 42, 4) + 30 + 1] = '\0';
  write_file(archive_, hidden.with_look_alike(clean_directory));
  // The NUL is only in the real directory, so the check has to read that one and not the clean
  // copy in the comment.
  EXPECT_EQ(extract_client_package(opened(archive_).get(), staging_folder_.get()),
            fail("Пакет клиента содержит небезопасный путь"));
  EXPECT_FALSE(fs::exists(staging_ / "x y.txt"));

  // The real directory is clean; a look-alike with as many entries names "b\0c.txt".
  ZipParts real(clean);
  std::vector<std::string> look_alike = real.directory;
  // The explicit length of 7 keeps the embedded NUL in the name; the entry count matches the real
  // directory's.
  look_alike.back() = ZipParts::renamed(look_alike.back(), std::string("b\0c.txt", 7));
  write_file(archive_, real.with_look_alike(look_alike));
  // Succeeds because the NUL lies only in the ignored look-alike.
  ASSERT_TRUE(extract_client_package(opened(archive_).get(), staging_folder_.get()));
  EXPECT_EQ(read_file(staging_ / "x y.txt"), "spaced");
}

TEST_F(ExtractClientPackage, BackslashesSeparateFolders) {
  auto items = required_items();
  // Backslashes split folders, so nested folders are created under the staging folder.
  items.push_back({"bin\\cef\\locale.pak", "pak", ZipMethod::deflated, {}});
  ASSERT_TRUE(extract(items));
  EXPECT_EQ(read_file(staging_ / "bin/cef/locale.pak"), "pak");
}

TEST_F(ExtractClientPackage, RefusesSymbolicLinks) {
  auto items = required_items();
  // 0120777 carries the symbolic-link file-type bits, and the content is the link target.
  items.push_back({"citizen/link", "/etc/passwd", ZipMethod::stored, 0120777});
  EXPECT_EQ(extract(items), fail("Пакет клиента содержит символическую ссылку"));
}

// Links in the staging folder, at a folder an entry goes into or at an entry's own name, are never
// written through: what they point at stays as it was.
TEST_F(ExtractClientPackage, NeverWritesThroughALinkInTheStagingFolder) {
  write_file(dir_ / "outside" / "libcef.dll", "the player's");
  write_file(dir_ / "outside.exe", "the player's");
  // The staging folder's `bin` is a link to a folder outside it; extraction fails and the file
  // there keeps its content.
  fs::create_directory_symlink(dir_ / "outside", staging_ / "bin");
  EXPECT_FALSE(extract(required_items()));
  EXPECT_EQ(read_file(dir_ / "outside" / "libcef.dll"), "the player's");

  empty_staging();
  // A link at the entry's own name does not fail the extraction: it is replaced by a regular file,
  // and its target stays unchanged.
  fs::create_symlink(dir_ / "outside.exe", staging_ / "KAVESK_MP.exe");
  ASSERT_TRUE(extract(required_items()));
  EXPECT_EQ(read_file(dir_ / "outside.exe"), "the player's");
  EXPECT_FALSE(fs::is_symlink(staging_ / "KAVESK_MP.exe"));
  EXPECT_EQ(read_file(staging_ / "KAVESK_MP.exe"), required_items()[0].content);
}

TEST_F(ExtractClientPackage, NamesTheFirstMissingRequiredFileAfterWritingTheRest) {
  auto items = required_items();
  // Drops the last required item, `citizen/ui.zip`; the other required files are still written
  // before the failure.
  items.pop_back();
  EXPECT_EQ(extract(items), fail("В пакете клиента отсутствует citizen/ui.zip"));
  EXPECT_TRUE(fs::is_regular_file(staging_ / "bin/libcef.dll"));
}

TEST_F(ExtractClientPackage, AcceptsTheEntryLimitAndRefusesOneMoreBeforeWriting) {
  auto items = required_items(ZipMethod::stored);
  // Pads with empty stored files up to exactly MAX_PACKAGE_ENTRIES.
  while (items.size() < MAX_PACKAGE_ENTRIES)
    items.push_back({"f/" + std::to_string(items.size()), "", ZipMethod::stored, {}});
  EXPECT_TRUE(extract(items));
  empty_staging();
  items.push_back({"one-more", "", ZipMethod::stored, {}});
  EXPECT_EQ(extract(items), fail("Пакет клиента содержит слишком много файлов"));
  EXPECT_TRUE(fs::is_empty(staging_));
}

TEST_F(ExtractClientPackage, DamagedDataFailsTheChecksum) {
  auto items = required_items(ZipMethod::stored);
  write_zip(archive_, items);
  std::string bytes = read_file(archive_);
  // Stored data appears verbatim. Changing one byte leaves the sizes intact, so only the checksum
  // catches it.
  const auto at = bytes.find("content of sticky.dll");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'C';
  write_file(archive_, bytes);
  EXPECT_EQ(extract_client_package(opened(archive_).get(), staging_folder_.get()), fail("Invalid checksum"));
}

TEST_F(ExtractClientPackage, NotAnArchiveOrMissingGivesTheReadersText) {
  // Descriptor -1 gives EBADF in the same "(os error N)" form.
  auto missing = extract_client_package(-1, staging_folder_.get());  // no file at all
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("(os error " + std::to_string(EBADF) + ")"));
  write_file(archive_, "not a zip");
  auto garbage = extract_client_package(opened(archive_).get(), staging_folder_.get());
  ASSERT_FALSE(garbage);
  // The zip reader's own message is passed through.
  EXPECT_THAT(garbage.error(), HasSubstr("Not a zip archive"));
}

// One indexed entry's compressed bytes, as a range request brings them.
class ExtractVerifiedZipEntry : public ::testing::Test {
 protected:
  static std::string raw_deflate(std::string_view content) {
    z_stream z{};
    // Negative window bits give raw deflate with no zlib header or trailer, which is the form zip
    // entries hold.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // `deflateBound` sizes the output so a single Z_FINISH call completes the stream.
    std::string out(deflateBound(&z, content.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    z.avail_in = static_cast<uInt>(content.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }

  Status place(const IndexedFile& entry, std::string_view raw) {
    write_file(raw_, raw);
    // The raw bytes go to a file, and its descriptor is what the call reads.
    return extract_verified_zip_entry(entry, opened(raw_).get(), staging_folder_.get());
  }

  static IndexedFile entry_for(std::string path, std::string_view content, std::string_view data,
                               ZipMethod method) {
    // Size and digest describe the uncompressed `content`, while the stored length is that of
    // `data`.
    return {std::move(path), content.size(), test::sha256_text(content), 0, data.size(), method};
  }

  TempDir dir_;
  fs::path raw_ = dir_ / "client-7.zip.download";
  fs::path staging_ = dir_ / "staging";
  test::HeldFolder staging_folder_{staging_};
};

TEST_F(ExtractVerifiedZipEntry, WritesStoredAndDeflatedFilesThatMatchTheIndex) {
  const std::string content = "the library" + std::string(5000, 'q');
  EXPECT_TRUE(place(entry_for("bin/libcef.dll", content, content, ZipMethod::stored), content));
  EXPECT_EQ(read_file(staging_ / "bin/libcef.dll"), content);
  const std::string packed = raw_deflate(content);
  auto upper = entry_for("citizen/ui.zip", content, packed, ZipMethod::deflated);
  // An uppercase index digest is still accepted.
  for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(place(upper, packed));
  EXPECT_EQ(read_file(staging_ / "citizen/ui.zip"), content);
}

TEST_F(ExtractVerifiedZipEntry, EmptyEntryWritesAnEmptyFileWithoutReadingData) {
  fs::create_directories(staging_);
  write_file(staging_ / "empty.txt", "old content");
  const IndexedFile entry{"empty.txt", 0, std::string(EMPTY_SHA256), 0, 0, ZipMethod::stored};
  // Descriptor -1 shows that no data is read for a zero-size entry; the existing file is truncated
  // to empty.
  EXPECT_TRUE(extract_verified_zip_entry(entry, -1, staging_folder_.get()));
  EXPECT_EQ(read_file(staging_ / "empty.txt"), "");
}

TEST_F(ExtractVerifiedZipEntry, RefusesContentThatDiffersFromTheIndex) {
  const std::string content = "components";
  const std::string mismatch = "Содержимое файла не совпадает с манифестом";
  // The three cases all give the same mismatch text: data inflating to one byte more than stated,
  // a wrong digest, and data one byte short.
  auto one_byte_more = entry_for("a.json", content, raw_deflate(content + "!"), ZipMethod::deflated);
  EXPECT_EQ(place(one_byte_more, raw_deflate(content + "!")), fail(mismatch));
  auto wrong_digest = entry_for("a.json", content, content, ZipMethod::stored);
  wrong_digest.sha256 = test::sha256_text("other");
  EXPECT_EQ(place(wrong_digest, content), fail(mismatch));
  auto short_data = entry_for("a.json", content, content, ZipMethod::stored);
  EXPECT_EQ(place(short_data, content.substr(1)), fail(mismatch));
}

TEST_F(ExtractVerifiedZipEntry, BrokenDeflateGivesTheDecodersText) {
  const std::string content(4000, 'x');
  const std::string packed = raw_deflate(content);
  // Half a stream ends early and gives the decoder's "incomplete" text; arbitrary bytes give its
  // "corrupt" text.
  EXPECT_EQ(place(entry_for("a", content, packed, ZipMethod::deflated), packed.substr(0, packed.size() / 2)),
            fail("incomplete deflate stream"));
  EXPECT_EQ(place(entry_for("a", content, "\xff\xff\xff\xff", ZipMethod::deflated), "\xff\xff\xff\xff"),
            fail("corrupt deflate stream"));
}

}  // namespace
}  // namespace kavesk::mpclient
