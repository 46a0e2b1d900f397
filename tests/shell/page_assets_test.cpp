/*
 * Tests the embedded web page: files kept brotli-compressed with their unpacked size, found by
 * exact path, with "" and "/" meaning the index, unpacked with a check, and typed by extension. It
 * also covers the generator that turns a built page folder into C++ table source, and the page
 * policy that gains a script hash and a style nonce filled into the page.
 */
#include "shell/page_assets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "support/temp_dir.hpp"

namespace kavesk {
namespace {

using ::testing::HasSubstr;

// The entry points into packed's own buffer, so packed must outlive it.
EmbeddedFile entry(std::string_view path, const std::string& packed, std::size_t original) {
  return {path, reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), original};
}

TEST(PageFiles, ServeTheirBytesBackAfterCompression) {
  std::string big;
  for (int i = 0; i < 5000; ++i) big += "строка " + std::to_string(i) + "\n";
  // The length 9 keeps the leading NUL and the bytes after it; building from the literal alone
  // would stop at the first NUL.
  const std::string binary("\0\x01\xff\x7f png", 9);
  const std::string packed_big = *brotli_compress(big);
  const std::string packed_binary = *brotli_compress(binary);
  const std::string packed_empty = *brotli_compress("");
  const EmbeddedFile files[] = {entry("/index.html", packed_big, big.size()),
                                entry("/assets/logo-ji0bMdTm.png", packed_binary, binary.size()),
                                entry("/empty.txt", packed_empty, 0)};
  const PageFiles page{files, ""};

  // 5000 near-identical lines must shrink below a quarter of their size.
  EXPECT_LT(packed_big.size(), big.size() / 4);
  EXPECT_EQ(decompress(*find_page_file(page, "/index.html")), big);
  EXPECT_EQ(decompress(*find_page_file(page, "/")), big);
  EXPECT_EQ(decompress(*find_page_file(page, "")), big);
  EXPECT_EQ(decompress(*find_page_file(page, "/assets/logo-ji0bMdTm.png")), binary);
  EXPECT_EQ(decompress(*find_page_file(page, "/empty.txt")), "");
  EXPECT_EQ(find_page_file(page, "/assets/logo.png"), nullptr);
  // Lookup is exact: case counts and the leading slash is required.
  EXPECT_EQ(find_page_file(page, "/INDEX.HTML"), nullptr);
  EXPECT_EQ(find_page_file(page, "index.html"), nullptr);
}

TEST(PageFiles, ADamagedEntryIsAnErrorNotGarbage) {
  std::string packed = *brotli_compress("hello, world");
  // The stream is intact but the declared size is 5 against the real 12, and that mismatch alone
  // must fail.
  const EmbeddedFile wrong_size = entry("/a.txt", packed, 5);
  EXPECT_FALSE(decompress(wrong_size).has_value());
  // A byte flipped in mid-stream may fail to unpack or unpack to other bytes; either passes, the
  // original text does not.
  packed[packed.size() / 2] ^= 0x55;
  const EmbeddedFile flipped = entry("/a.txt", packed, 12);
  const auto result = decompress(flipped);
  EXPECT_TRUE(!result || *result != "hello, world");
}

TEST(PageFiles, ContentTypesFollowTheFileName) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-CoDIQHhh.js", "text/javascript; charset=utf-8"},
      {"/assets/index-CWgo5W1v.css", "text/css; charset=utf-8"},
      {"/assets/oswald-latin-CzS3kehr.woff2", "font/woff2"},
      {"/assets/logo-ji0bMdTm.png", "image/png"},
      {"/assets/icon.svg", "image/svg+xml"},
      {"/data.json", "application/json"},
      {"/assets/unknown.bin", "application/octet-stream"},
      {"/assets/style.css.map", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(EmbeddedTable, ListsEveryFileByItsPagePathWithTheBundleHash) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "assets");
  test::write_file(dir / "index.html", R"(<script type="module" src="/assets/index-AbC_-123.js"></script>)");
  test::write_file(dir / "assets/index-AbC_-123.js", "abc");
  test::write_file(dir / "assets/kellyslab-cyrillic-YO-90AV8.woff2", "font");

  const auto source = embedded_table_source(dir.path(), "ui_page");
  ASSERT_TRUE(source.has_value()) << source.error();
  // Entries come in bytewise path order, so the two assets are file0 and file1 and /index.html is
  // file2; 3 and 4 are the unpacked sizes of "abc" and "font".
  EXPECT_THAT(*source, HasSubstr("{\"/assets/index-AbC_-123.js\", file0, sizeof file0, 3}"));
  EXPECT_THAT(*source, HasSubstr("{\"/assets/kellyslab-cyrillic-YO-90AV8.woff2\", file1, sizeof file1, 4}"));
  EXPECT_THAT(*source, HasSubstr("\"/index.html\", file2"));
  EXPECT_THAT(*source, HasSubstr("PageFiles ui_page()"));
  // The hash is taken from the bundle that index.html names, here the three bytes "abc".
  EXPECT_THAT(*source, HasSubstr(sha256_source("abc")));
}

TEST(EmbeddedTable, RefusesAPageWhoseBundleIsMissing) {
  test::TempDir dir;
  // The page names a bundle that is not in the folder, so the table is refused and the error names
  // that path.
  test::write_file(dir / "index.html", R"(<script src="/assets/gone.js"></script>)");
  const auto source = embedded_table_source(dir.path(), "ui_page");
  ASSERT_FALSE(source.has_value());
  EXPECT_THAT(source.error(), HasSubstr("/assets/gone.js"));
}

// The launcher's own policy, as the window layer is given it.
constexpr std::string_view policy =
    "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; font-src 'self' "
    "data:; "
    "script-src 'self'; connect-src ipc: ipc://localhost";

TEST(PagePolicy, AddsTheScriptHashAndTheStyleNonceToTheirDirectivesOnly) {
  // The hash goes at the end of script-src and the nonce, as 'nonce-N0nce', at the end of
  // style-src; every other directive is unchanged.
  EXPECT_EQ(
      page_policy(policy, "'sha256-abc='", "N0nce"),
      "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline' 'nonce-N0nce'; "
      "font-src 'self' data:; script-src 'self' 'sha256-abc='; connect-src ipc: ipc://localhost");
}

TEST(PagePolicy, WithoutAScriptBundleTheScriptSourcesStay) {
  // With an empty hash nothing is added, and script-src stays at 'self'.
  EXPECT_THAT(page_policy(policy, "", "n"), HasSubstr("; script-src 'self'; connect-src"));
}

TEST(StyleNonce, IsFreshBase64OfSixteenBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string nonce = fresh_style_nonce();
    // Sixteen bytes are five whole three-byte groups (20 characters) and one byte left, which
    // takes two characters and two padding signs: 22 then "==".
    EXPECT_TRUE(std::regex_match(nonce, std::regex("[A-Za-z0-9+/]{22}==")));
    seen.insert(nonce);
  }
  // Twenty draws, twenty different nonces.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(StyleNonce, FillsEveryPlaceholderAndNothingElse) {
  EXPECT_EQ(
      fill_style_nonce("<style nonce=\"__KAVESK_STYLE_NONCE__\"></style><b>__KAVESK_STYLE_NONCE__</b>", "X"),
      "<style nonce=\"X\"></style><b>X</b>");
  // A nonce that contains the placeholder's text must not be filled again.
  EXPECT_EQ(fill_style_nonce("__KAVESK_STYLE_NONCE__", "__KAVESK_STYLE_NONCE__"), "__KAVESK_STYLE_NONCE__");
  EXPECT_EQ(fill_style_nonce("<p>no style</p>", "X"), "<p>no style</p>");
}

}  // namespace
}  // namespace kavesk
