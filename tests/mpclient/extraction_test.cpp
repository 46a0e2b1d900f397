#include "mpclient/extraction.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>
#include <cerrno>

#include "package_fixture.hpp"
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

constexpr std::string_view EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Sha256File, GivesLowerCaseHexOfTheContent) {
  TempDir dir;
  write_file(dir / "a", "abc");
  write_file(dir / "empty", "");
  EXPECT_EQ(sha256_file(dir / "a"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_file(dir / "empty"), std::string(EMPTY_SHA256));
}

TEST(Sha256File, MissingFileGivesTheSystemError) {
  TempDir dir;
  auto digest = sha256_file(dir / "missing");
  ASSERT_FALSE(digest);
  EXPECT_THAT(digest.error(), HasSubstr("(os error " + std::to_string(ENOENT) + ")"));
}

TEST(SameDigest, IgnoresAsciiCaseButNotLength) {
  EXPECT_TRUE(same_digest("ABCdef", "abcDEF"));
  EXPECT_FALSE(same_digest("abc", "abc0"));
  EXPECT_FALSE(same_digest("abd", "abc"));
}

class ExtractClientPackage : public ::testing::Test {
 protected:
  Status extract(const std::vector<ZipItem>& items) {
    write_zip(archive_, items);
    return extract_client_package(archive_, staging_);
  }

  TempDir dir_;
  fs::path archive_ = dir_ / "client.zip";
  fs::path staging_ = dir_ / "KAVESK_MP.staging-7";
};

TEST_F(ExtractClientPackage, UnpacksStoredAndDeflatedEntriesIntoFolders) {
  auto items = required_items(ZipMethod::stored);
  items[1].method = ZipMethod::deflated;
  items[4].method = ZipMethod::deflated;
  items.push_back({"citizen/common/data/", "", ZipMethod::stored, {}});
  items.push_back({"plugins/../glue.dll", "glue", ZipMethod::deflated, {}});
  ASSERT_TRUE(extract(items));
  for (const auto& item : required_items())
    EXPECT_EQ(read_file(staging_ / item.name), item.content) << item.name;
  EXPECT_TRUE(fs::is_directory(staging_ / "citizen/common/data"));
  EXPECT_EQ(read_file(staging_ / "glue.dll"), "glue");
}

TEST_F(ExtractClientPackage, RefusesEntriesThatLeaveTheStagingFolder) {
  for (const std::string name : {"../x.dll", "/etc/x.dll", "bin/../../x.dll", "..\\x.dll",
                                 "bin\\..\\..\\x.dll", "C:/x.dll", "c:x.dll", "\\x.dll"}) {
    auto items = required_items();
    items.insert(items.begin(), {name, "escape", ZipMethod::stored, {}});
    EXPECT_EQ(extract(items), fail("Пакет клиента содержит небезопасный путь")) << name;
    EXPECT_FALSE(fs::exists(dir_ / "x.dll")) << name;
  }
}

TEST_F(ExtractClientPackage, RefusesANameCutShortByANulByte) {
  auto items = required_items();
  items.push_back({"bin/x#nul#y.dll", "nul", ZipMethod::stored, {}});
  write_zip(archive_, items);
  // libzip cannot write a NUL into a name: both recorded copies (local and central) are changed.
  std::string bytes = read_file(archive_);
  int changed = 0;
  for (auto at = bytes.find("x#nul#y"); at != std::string::npos; at = bytes.find("x#nul#y", at), ++changed)
    bytes[at + 1] = '\0';
  ASSERT_EQ(changed, 2);
  write_file(archive_, bytes);
  EXPECT_EQ(extract_client_package(archive_, staging_), fail("Пакет клиента содержит небезопасный путь"));
  EXPECT_FALSE(fs::exists(staging_ / "bin/x nul#y.dll"));
}

TEST_F(ExtractClientPackage, BackslashesSeparateFolders) {
  auto items = required_items();
  items.push_back({"bin\\cef\\locale.pak", "pak", ZipMethod::deflated, {}});
  ASSERT_TRUE(extract(items));
  EXPECT_EQ(read_file(staging_ / "bin/cef/locale.pak"), "pak");
}

TEST_F(ExtractClientPackage, RefusesSymbolicLinks) {
  auto items = required_items();
  items.push_back({"citizen/link", "/etc/passwd", ZipMethod::stored, 0120777});
  EXPECT_EQ(extract(items), fail("Пакет клиента содержит символическую ссылку"));
}

TEST_F(ExtractClientPackage, NamesTheFirstMissingRequiredFileAfterWritingTheRest) {
  auto items = required_items();
  items.pop_back();
  EXPECT_EQ(extract(items), fail("В пакете клиента отсутствует citizen/ui.zip"));
  EXPECT_TRUE(fs::is_regular_file(staging_ / "bin/libcef.dll"));
}

TEST_F(ExtractClientPackage, AcceptsTheEntryLimitAndRefusesOneMoreBeforeWriting) {
  auto items = required_items(ZipMethod::stored);
  while (items.size() < MAX_PACKAGE_ENTRIES)
    items.push_back({"f/" + std::to_string(items.size()), "", ZipMethod::stored, {}});
  EXPECT_TRUE(extract(items));
  fs::remove_all(staging_);
  items.push_back({"one-more", "", ZipMethod::stored, {}});
  EXPECT_EQ(extract(items), fail("Пакет клиента содержит слишком много файлов"));
  EXPECT_FALSE(fs::exists(staging_));
}

TEST_F(ExtractClientPackage, DamagedDataFailsTheChecksum) {
  auto items = required_items(ZipMethod::stored);
  write_zip(archive_, items);
  std::string bytes = read_file(archive_);
  const auto at = bytes.find("content of sticky.dll");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'C';
  write_file(archive_, bytes);
  EXPECT_EQ(extract_client_package(archive_, staging_), fail("Invalid checksum"));
}

TEST_F(ExtractClientPackage, NotAnArchiveOrMissingGivesTheReadersText) {
  auto missing = extract_client_package(archive_, staging_);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("(os error " + std::to_string(ENOENT) + ")"));
  write_file(archive_, "not a zip");
  auto garbage = extract_client_package(archive_, staging_);
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error(), HasSubstr("Not a zip archive"));
}

// One indexed entry's compressed bytes, as a range request brings them.
class ExtractVerifiedZipEntry : public ::testing::Test {
 protected:
  static std::string raw_deflate(std::string_view content) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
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
    return extract_verified_zip_entry(entry, raw_, staging_);
  }

  static IndexedFile entry_for(std::string path, std::string_view content, std::string_view data,
                               ZipMethod method) {
    return {std::move(path), content.size(), test::sha256_text(content), 0, data.size(), method};
  }

  TempDir dir_;
  fs::path raw_ = dir_ / "client-7.zip.download";
  fs::path staging_ = dir_ / "staging";
};

TEST_F(ExtractVerifiedZipEntry, WritesStoredAndDeflatedFilesThatMatchTheIndex) {
  const std::string content = "the library" + std::string(5000, 'q');
  EXPECT_TRUE(place(entry_for("bin/libcef.dll", content, content, ZipMethod::stored), content));
  EXPECT_EQ(read_file(staging_ / "bin/libcef.dll"), content);
  const std::string packed = raw_deflate(content);
  auto upper = entry_for("citizen/ui.zip", content, packed, ZipMethod::deflated);
  for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(place(upper, packed));
  EXPECT_EQ(read_file(staging_ / "citizen/ui.zip"), content);
}

TEST_F(ExtractVerifiedZipEntry, EmptyEntryWritesAnEmptyFileWithoutReadingData) {
  fs::create_directories(staging_);
  write_file(staging_ / "empty.txt", "old content");
  const IndexedFile entry{"empty.txt", 0, std::string(EMPTY_SHA256), 0, 0, ZipMethod::stored};
  EXPECT_TRUE(extract_verified_zip_entry(entry, dir_ / "no-such-file", staging_));
  EXPECT_EQ(read_file(staging_ / "empty.txt"), "");
}

TEST_F(ExtractVerifiedZipEntry, RefusesContentThatDiffersFromTheIndex) {
  const std::string content = "components";
  const std::string mismatch = "Содержимое файла не совпадает с манифестом";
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
  EXPECT_EQ(place(entry_for("a", content, packed, ZipMethod::deflated), packed.substr(0, packed.size() / 2)),
            fail("incomplete deflate stream"));
  EXPECT_EQ(place(entry_for("a", content, "\xff\xff\xff\xff", ZipMethod::deflated), "\xff\xff\xff\xff"),
            fail("corrupt deflate stream"));
}

}  // namespace
}  // namespace kavesk::mpclient
