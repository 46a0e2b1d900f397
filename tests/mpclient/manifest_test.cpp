/*
 * Tests for checking a signed client manifest, validating its file index, building the package
 * addresses, and fetching the manifest from a download host with a code-hosting fallback. Signing
 * helpers sign a JSON body with a shared test key, wrap the result with served_signature, and pass
 * both to verified_client_manifest through verify. Parameterised tables cover decoder failures,
 * manifest content and bad index entries, and each row states the exact or partial error text it
 * expects. The fetch tests serve bodies from local HTTP servers and record every retry wait
 * through a sleep hook instead of sleeping.
 */
#include "mpclient/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "delivery/minisign.hpp"
#include "mpclient/extraction.hpp"
#include "platform/fake/fake_platform.hpp"
#include "support/failure.hpp"
#include "support/http_server.hpp"
#include "support/minisign_signing.hpp"

namespace kavesk::mpclient {
namespace {

using namespace std::chrono_literals;
using delivery::decode_base64_canonical;
using test::MinisignKey;
using test::served_signature;
using test::SignatureForm;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sixty-four hex characters, the length of a hex SHA-256 digest; lower-case 'a' is valid hex.
const std::string DIGEST = std::string(64, 'a');
// The one text every signature mismatch is expected to give, compared whole through fail().
const std::string BAD_SIGNATURE = "Неверная подпись пакета клиента";

// A function-local static, so the key is made once and shared by every test that signs.
const MinisignKey& maker_key() {
  static const MinisignKey key;
  return key;
}

// A second, separate static key, used where a signature from the right key must be refused under
// the wrong one.
const MinisignKey& other_key() {
  static const MinisignKey key;
  return key;
}

// The extra text goes in just before the closing brace, so it must start with a comma;
// manifest_json(42) gives {"build":42,"package":"client.zip","sha256":"aaa…"}.
std::string manifest_json(std::uint64_t build = 42, const std::string& extra = "") {
  return R"({"build":)" + std::to_string(build) + R"(,"package":"client.zip","sha256":")" + DIGEST + "\"" +
         extra + "}";
}

Result<ClientManifest> verify(const std::string& body, const std::string& signature_file,
                              const std::string& key = maker_key().public_key()) {
  return verified_client_manifest(body, signature_file, key);
}

// Signs with the maker key, wraps the result as the server would serve it, then verifies it
// against the same key.
Result<ClientManifest> signed_and_verified(const std::string& body,
                                           SignatureForm form = SignatureForm::prehashed) {
  return verify(body, served_signature(maker_key().sign(body, form)));
}

// --- signature

TEST(VerifiedClientManifest, AcceptsPrehashedAndLegacySignatures) {
  for (const auto form : {SignatureForm::prehashed, SignatureForm::legacy}) {
    auto manifest = signed_and_verified(manifest_json(42), form);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->build, 42u);
    EXPECT_EQ(manifest->sha256, DIGEST);
    // No fileIndex key is in the body, so the parsed optional stays empty.
    EXPECT_FALSE(manifest->fileIndex);
  }
}

TEST(VerifiedClientManifest, BlanksAroundTheSignatureFileDoNotMatter) {
  const std::string body = manifest_json();
  const std::string served = served_signature(maker_key().sign(body));
  EXPECT_TRUE(verify(body, served + "\n"));
  // Blanks, tabs and CR/LF both before and after the served text are accepted.
  EXPECT_TRUE(verify(body, "  \r\n" + served + " \t\n"));
}

TEST(VerifiedClientManifest, RefusesAnyChangeAfterSigning) {
  const std::string body = manifest_json();
  for (const auto form : {SignatureForm::prehashed, SignatureForm::legacy}) {
    const std::string served = served_signature(maker_key().sign(body, form));
    // One appended blank, or a different build number, is enough to break either form of
    // signature.
    EXPECT_EQ(verify(body + " ", served), fail(BAD_SIGNATURE));
    EXPECT_EQ(verify(manifest_json(43), served), fail(BAD_SIGNATURE));
  }
}

TEST(VerifiedClientManifest, RefusesAnotherKeyAnEmptyKeyAndAChangedTrustedComment) {
  const std::string body = manifest_json();
  const std::string text = maker_key().sign(body);
  EXPECT_EQ(verify(body, served_signature(text), other_key().public_key()), fail(BAD_SIGNATURE));
  // An empty key string gives the same text as a wrong key, not a separate decoding error.
  EXPECT_EQ(verify(body, served_signature(text), ""), fail(BAD_SIGNATURE));
  std::string changed = text;
  // "timestamp:" is ten characters long, so at + 10 is the first digit of the timestamp; it is
  // turned from 1 into 2 inside the trusted comment.
  const auto at = changed.find("timestamp:1");
  ASSERT_NE(at, std::string::npos);
  changed[at + 10] = '2';
  EXPECT_EQ(verify(body, served_signature(changed)), fail(BAD_SIGNATURE));
}

TEST(VerifiedClientManifest, RefusesAKeyIdThatDiffersWhenTheKeyItselfMatches) {
  const std::string body = manifest_json();
  // In the minisign key layout, two algorithm bytes come before the eight-byte key id. Flipping
  // bit 0 of byte 2 therefore changes the id and leaves the 32 key bytes as they were.
  auto key = decode_base64_canonical(maker_key().public_key());
  ASSERT_TRUE(key);
  (*key)[2] ^= 1;
  EXPECT_EQ(verify(body, served_signature(maker_key().sign(body)), test::base64(*key)), fail(BAD_SIGNATURE));
}

struct DecodeCase {
  std::string served;
  std::string text;
};

class SignatureFileDecoding : public ::testing::TestWithParam<DecodeCase> {};

// The decoder's own message is expected unchanged, with no prefix or translation.
TEST_P(SignatureFileDecoding, FailsWithTheDecodersText) {
  EXPECT_EQ(verify(manifest_json(), GetParam().served), fail(GetParam().text));
}

std::string with_algorithm(std::string_view algorithm) {
  std::string text = maker_key().sign(manifest_json());
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    // When no newline is left, the remainder is the last line and the loop ends.
    start = end == std::string::npos ? text.size() : end + 1;
  }
  auto raw = decode_base64_canonical(lines[1]);
  raw->replace(0, 2, algorithm);
  lines[1] = test::base64(*raw);
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// The first five rows break the served text's base64. The two built with test::base64 decode to
// bytes that are not valid UTF-8. The next decodes to text that is not a minisign file, and the
// last carries an unknown algorithm id.
INSTANTIATE_TEST_SUITE_P(
    Table, SignatureFileDecoding,
    ::testing::Values(DecodeCase{"QUJD*EFC", "Invalid symbol 42, offset 4."},
                      DecodeCase{"QUJDR", "Invalid input length: 5"}, DecodeCase{"QUI", "Invalid padding"},
                      DecodeCase{"QUJ=", "Invalid last symbol 74, offset 2."},
                      DecodeCase{"QQ=A", "Invalid symbol 61, offset 2."},
                      DecodeCase{test::base64("ab\xff"), "invalid utf-8 sequence of 1 bytes from index 2"},
                      DecodeCase{test::base64("ab\xe2\x82"), "incomplete utf-8 byte sequence from index 2"},
                      DecodeCase{test::base64("untrusted comment: x\nnot a signature\n"),
                                 "Invalid encoding in minisign data"},
                      DecodeCase{served_signature(with_algorithm("Xy")),
                                 "This signature algorithm is not supported by this implementation"}));

// --- manifest content

struct ContentCase {
  std::string body;
  std::string expected_failure;  // a part of the text; empty when the manifest is good
};

class ManifestContent : public ::testing::TestWithParam<ContentCase> {};

// Each body is signed correctly, so any failure must come from the content checks that follow the
// signature.
TEST_P(ManifestContent, IsCheckedAfterTheSignature) {
  auto manifest = signed_and_verified(GetParam().body);
  if (GetParam().expected_failure.empty()) {
    EXPECT_TRUE(manifest) << manifest.error();
  } else {
    ASSERT_FALSE(manifest);
    EXPECT_THAT(manifest.error(), HasSubstr(GetParam().expected_failure));
  }
}

const std::string BAD_MANIFEST = "Некорректный манифест клиента";

// Builds one entry per required file, each 10 bytes with 5 compressed, at offsets 0, 40, 80 and so
// on, so no two entries overlap. Method 8 is deflate in the ZIP format; the test expects "12" to
// be refused as an unsupported compression method.
std::string index_json(const std::string& method = "8") {
  std::string files;
  std::uint64_t offset = 0;
  for (const auto name : REQUIRED_CLIENT_FILES) {
    if (!files.empty()) files += ",";
    files += R"({"path":")" + std::string(name) + R"(","size":10,"sha256":")" + DIGEST + R"(","offset":)" +
             std::to_string(offset) + R"(,"compressedSize":5,"method":)" + method + "}";
    offset += 40;
  }
  return R"(,"fileIndex":{"packageSize":1000,"files":[)" + files + "]}";
}

// The table expects build 0, a package name in a different case and a short digest to be refused,
// and an upper-case digest to be accepted. The positional array form, a null fileIndex and an
// unknown key also pass. A duplicate key, a negative build and trailing text are refused by the
// parser. An empty file list is refused as missing the main executable.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestContent,
    ::testing::Values(
        ContentCase{manifest_json(0), BAD_MANIFEST},
        ContentCase{R"({"build":1,"package":"Client.zip","sha256":")" + DIGEST + "\"}", BAD_MANIFEST},
        ContentCase{R"({"build":1,"package":"client.zip","sha256":"abc"})", BAD_MANIFEST},
        ContentCase{R"({"build":1,"package":"client.zip","sha256":")" + std::string(64, 'F') + "\"}", ""},
        ContentCase{R"([7,"client.zip",")" + DIGEST + "\",null]", ""},
        ContentCase{manifest_json(1, R"(,"fileIndex":null,"note":"x")"), ""},
        ContentCase{manifest_json(1, index_json()), ""},
        ContentCase{manifest_json(1, index_json("12")), "Неподдерживаемый метод сжатия ZIP"},
        ContentCase{R"({"build":1,"build":2,"package":"client.zip","sha256":")" + DIGEST + "\"}", "build"},
        ContentCase{R"({"build":-1,"package":"client.zip","sha256":")" + DIGEST + "\"}", "u64"},
        ContentCase{manifest_json() + " x", "parse error"},
        ContentCase{manifest_json(1, R"(,"fileIndex":{"packageSize":1,"files":[]})"),
                    "В пакете клиента отсутствует KAVESK_MP.exe"}));

// --- file index

IndexedFile file(std::string path, std::uint64_t offset, std::uint64_t compressed = 10,
                 std::uint64_t size = 20, ZipMethod method = ZipMethod::deflated) {
  // The aggregate order is path, size, sha256, offset, compressedSize, method; the defaults give
  // 10 compressed bytes that unpack to 20.
  return {std::move(path), size, DIGEST, offset, compressed, method};
}

FileIndex good_index() {
  // The package size is 1,000,000. The entries start at offsets 100, 150, 200 and so on, each 10
  // bytes long, leaving 40-byte gaps.
  FileIndex index{1'000'000, {}};
  std::uint64_t offset = 100;
  for (const auto name : REQUIRED_CLIENT_FILES) {
    index.files.push_back(file(std::string(name), offset));
    offset += 50;
  }
  return index;
}

TEST(ValidateFileIndex, AcceptsAGoodIndexAndUpperCaseDigests) {
  auto index = good_index();
  index.files[0].sha256 = std::string(64, 'E');
  EXPECT_TRUE(validate_file_index(index));
}

struct EntryCase {
  const char* name;
  // Spoil changes a good index in one way, and bad_path is the entry the message is expected to
  // name.
  std::function<void(FileIndex&)> spoil;
  std::string bad_path;
};

class ValidateFileIndexEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(ValidateFileIndexEntry, NamesTheBadEntry) {
  auto index = good_index();
  GetParam().spoil(index);
  EXPECT_EQ(validate_file_index(index), fail("Некорректная запись манифеста: " + GetParam().bad_path));
}

void add(FileIndex& index, IndexedFile entry) {
  index.files.push_back(std::move(entry));
}

// Overlap puts an entry at 355, inside the 10 bytes of the good index's entry at 350.
// Beyond_package ends at 1,000,005, past the package size. Overflow wraps when the 10 bytes are
// added to its offset. Stored entries must have equal sizes, and a deflated entry may not be
// empty.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidateFileIndexEntry,
    ::testing::Values(
        EntryCase{"case_twin", [](FileIndex& i) { add(i, file("kavesk_mp.EXE", 5000)); }, "kavesk_mp.EXE"},
        EntryCase{"dot_dot", [](FileIndex& i) { add(i, file("bin/../x.dll", 5000)); }, "bin/../x.dll"},
        EntryCase{"trailing_dot", [](FileIndex& i) { add(i, file("bin/x.", 5000)); }, "bin/x."},
        EntryCase{"trailing_blank", [](FileIndex& i) { add(i, file("bin /x", 5000)); }, "bin /x"},
        EntryCase{"leading_slash", [](FileIndex& i) { add(i, file("/x", 5000)); }, "/x"},
        EntryCase{"doubled_slash", [](FileIndex& i) { add(i, file("a//x", 5000)); }, "a//x"},
        EntryCase{"empty", [](FileIndex& i) { add(i, file("", 5000)); }, ""},
        EntryCase{"backslash", [](FileIndex& i) { add(i, file("..\\x", 5000)); }, "..\\x"},
        EntryCase{"colon", [](FileIndex& i) { add(i, file("C:x", 5000)); }, "C:x"},
        EntryCase{"control", [](FileIndex& i) { add(i, file("a\x01", 5000)); }, "a\x01"},
        EntryCase{"c1_control", [](FileIndex& i) { add(i, file("a\xc2\x85", 5000)); }, "a\xc2\x85"},
        EntryCase{"overlap", [](FileIndex& i) { add(i, file("x", 355)); }, "x"},
        EntryCase{"beyond_package", [](FileIndex& i) { add(i, file("x", 999'995)); }, "x"},
        EntryCase{"overflow", [](FileIndex& i) { add(i, file("x", UINT64_MAX - 2)); }, "x"},
        EntryCase{"short_digest", [](FileIndex& i) { i.files[2].sha256 = "ab"; }, "legitimacy.dll"},
        EntryCase{"stored_size_differs",
                  [](FileIndex& i) { add(i, file("x", 5000, 10, 11, ZipMethod::stored)); }, "x"},
        EntryCase{"deflated_empty", [](FileIndex& i) { add(i, file("x", 5000, 0, 0)); }, "x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ValidateFileIndex, EntryLimitAndRequiredFiles) {
  auto index = good_index();
  // The filler entries sit at 10,000 + n × 10, each 10 bytes long, so they touch without
  // overlapping and stay inside the package.
  while (index.files.size() < MAX_PACKAGE_ENTRIES)
    index.files.push_back(file("f" + std::to_string(index.files.size()), 10'000 + index.files.size() * 10));
  EXPECT_TRUE(validate_file_index(index));
  index.files.push_back(file("", 0));  // never looked at: the count fails first
  EXPECT_EQ(validate_file_index(index), fail("Пакет клиента содержит слишком много файлов"));

  auto missing = good_index();
  // Removing the fifth entry of the good index is expected to report bin/libcef.dll, which places
  // that file fifth in REQUIRED_CLIENT_FILES.
  missing.files.erase(missing.files.begin() + 4);
  EXPECT_EQ(validate_file_index(missing), fail("В пакете клиента отсутствует bin/libcef.dll"));
  auto empty_stored = good_index();
  // A stored entry may be empty, unlike the deflated case refused in the table above.
  empty_stored.files.push_back(file("empty.txt", 5000, 0, 0, ZipMethod::stored));
  EXPECT_TRUE(validate_file_index(empty_stored));
}

// --- addresses

TEST(ClientPackageUrls, DownloadHostFirstThenTheFallback) {
  platform::FakePlatform platform;
  // The trailing slash on the fallback host does not produce a doubled slash in the address built
  // from it.
  const ClientHosts hosts{"https://dl.example", "https://code.example/"};
  EXPECT_THAT(client_package_urls(platform, 1234, hosts),
              ElementsAre("https://dl.example/client/client-1234/client.zip",
                          "https://code.example/kavorg/mpclient/releases/download/client-1234/client.zip"));
  // Once set, even to an empty value, the variable replaces both addresses with its own single
  // value.
  platform.environment["KAVESK_CLIENT_PACKAGE_URL"] = "";
  EXPECT_THAT(client_package_urls(platform, 1234, hosts), ElementsAre(""));
}

TEST(UrlHostForMessage, GivesTheHostOrTheTextItself) {
  // The port, path and query are dropped; a scheme containing '+' still yields the host, and text
  // that is not a URL is returned as it is.
  EXPECT_EQ(url_host_for_message("https://dl.example:8443/client/client.zip?x=1"), "dl.example");
  EXPECT_EQ(url_host_for_message("ftp+x://files.example/a"), "files.example");
  EXPECT_EQ(url_host_for_message("not a url"), "not a url");
  EXPECT_EQ(url_host_for_message(""), "");
}

// --- fetching

class FetchClientManifest : public ::testing::Test {
 protected:
  static constexpr std::string_view FALLBACK_PATH = "/kavorg/mpclient/releases/latest/download";

  // Registers the manifest with the given status and its signature with status 200, then starts
  // the server. The handlers capture by value because they run on server threads after serve
  // returns.
  void serve(kavesk::test::LocalHttpServer& server, const std::string& dir, const std::string& body,
             const std::string& signature, int status = 200) {
    server.server().Get(dir + "/client.json", [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
    server.server().Get(dir + "/client.json.sig", [=](const httplib::Request&, httplib::Response& res) {
      res.set_content(signature, "text/plain");
    });
    server.start();
  }

  Result<ClientManifest> fetch() {
    ManifestFetchOptions options;
    options.public_key = maker_key().public_key();
    options.hosts = hosts_;
    // Both requests of a source wait on their own threads; an abandoned one sees its token.
    options.sleep = [this](std::chrono::milliseconds d, std::stop_token token) {
      const std::lock_guard lock(waits_mutex_);
      waits_.push_back(d);
      // The wait is recorded without sleeping; the hook returns false only once the request's stop
      // token has fired.
      return !token.stop_requested();
    };
    return kavesk::test::as_result(fetch_client_manifest(platform_, options));
  }

  platform::FakePlatform platform_;
  // Both hosts default to refused addresses, so each test reaches only the servers it assigns.
  ClientHosts hosts_{kavesk::test::refused_url(""), kavesk::test::refused_url("")};
  std::mutex waits_mutex_;
  std::vector<std::chrono::milliseconds> waits_;
  const std::string body_ = manifest_json(77);
  const std::string signature_ = served_signature(maker_key().sign(body_));
};

TEST_F(FetchClientManifest, FallsBackAfterATransportFailureAndForgetsIt) {
  kavesk::test::LocalHttpServer fallback;
  // Only the fallback serves the manifest; the download host stays refused, which is a transport
  // failure.
  serve(fallback, std::string(FALLBACK_PATH), body_, signature_);
  hosts_.code_hosting_fallback = fallback.url();
  auto manifest = fetch();
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->build, 77u);
  EXPECT_THAT(waits_, ::testing::Contains(3s));  // the download host was tried three times
}

TEST_F(FetchClientManifest, BothSourcesFailingGiveOneTextInSourceOrder) {
  kavesk::test::LocalHttpServer download;
  serve(download, "/client/latest", body_, signature_, 503);
  kavesk::test::LocalHttpServer fallback;
  // The fallback body gains a trailing blank, so its signature fails even though the download
  // host's error comes first.
  serve(fallback, std::string(FALLBACK_PATH), body_ + " ", signature_);
  hosts_ = {download.url(), fallback.url()};
  // Each source's error is prefixed with its host, and the errors are joined with "; " in the
  // order the sources were tried.
  EXPECT_EQ(fetch(),
            fail("127.0.0.1: Сервер обновлений клиента недоступен (HTTP 503); 127.0.0.1: " + BAD_SIGNATURE));
  EXPECT_EQ(download.request_count(), 4u);  // three manifest attempts, one signature request
}

TEST_F(FetchClientManifest, OnlyTheSignatureVariableSetMeansOneSourceOnTheDownloadHost) {
  kavesk::test::LocalHttpServer download;
  // The download host's own signature file holds the text "unused", so success can only come from
  // the separate signature host.
  serve(download, "/client/latest", body_, "unused");
  kavesk::test::LocalHttpServer signature_host;
  signature_host.server().Get("/sig", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(signature_, "text/plain");
  });
  signature_host.start();
  kavesk::test::LocalHttpServer fallback;
  serve(fallback, std::string(FALLBACK_PATH), body_, signature_);
  hosts_ = {download.url(), fallback.url()};
  platform_.environment["KAVESK_CLIENT_SIGNATURE_URL"] = signature_host.url("/sig");
  auto manifest = fetch();
  ASSERT_TRUE(manifest) << manifest.error();
  // A set signature variable makes the download host the only source, so the fallback is never
  // asked.
  EXPECT_EQ(fallback.request_count(), 0u);

  // Pointing the variable at the "unused" file makes decoding fail, and the fallback is still not
  // tried.
  platform_.environment["KAVESK_CLIENT_SIGNATURE_URL"] = download.url("/client/latest/client.json.sig");
  auto refused = fetch();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), StartsWith("127.0.0.1: " + std::string("Invalid")));
  EXPECT_EQ(fallback.request_count(), 0u);
}

TEST_F(FetchClientManifest, ManifestVariableNamesTheOnlySource) {
  // The manifest variable names the only source, so the error carries just that text and no "; "
  // joining a second source.
  platform_.environment["KAVESK_CLIENT_MANIFEST_URL"] = "not a url";
  auto manifest = fetch();
  ASSERT_FALSE(manifest);
  EXPECT_THAT(manifest.error(), StartsWith("not a url: error sending request"));
  EXPECT_THAT(manifest.error(), ::testing::Not(HasSubstr(";")));
}

}  // namespace
}  // namespace kavesk::mpclient
