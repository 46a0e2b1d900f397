// The stored session record, its load at start, and reading a token's expiry.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/session.hpp"
#include "platform/fake/fake_platform.hpp"

namespace kavesk::account {
namespace {

using namespace std::chrono_literals;

// The stored form writes its members in the order token, username, refresh_token, with no spaces.
// A nullopt refresh token drops that member entirely rather than writing null.
TEST(StoredForm, KeepsItsOwnMemberOrderCompactAndLeavesOutAMissingRefreshToken) {
  EXPECT_EQ(session_stored_form({"t", "u", "r"}), R"({"token":"t","username":"u","refresh_token":"r"})");
  EXPECT_EQ(session_stored_form({"t", "u", std::nullopt}), R"({"token":"t","username":"u"})");
}

TEST(StoredForm, EscapesQuotesBackslashesAndControlCharactersOnly) {
  EXPECT_EQ(session_stored_form({"a\"b\\c", "\b\t\n\f\r\x01\x1f\x7f Иван", std::nullopt}),
            "{\"token\":\"a\\\"b\\\\c\",\"username\":\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f Иван\"}");
}

// Each session is written and then read back equal, including a newline in the token and a
// non-ASCII username. The second store replaces the first, and deleting afterwards leaves the fake
// store's credential map empty.
TEST(StoredSession, RoundTripsThroughTheStore) {
  platform::FakePlatform store;
  for (const AuthSession& session : {AuthSession{"t\n", "Иван", "r"}, AuthSession{"t", "u", std::nullopt}}) {
    ASSERT_TRUE(store_session(store, session));
    EXPECT_EQ(load_stored_session(store), session);
  }
  delete_stored_session(store);
  EXPECT_EQ(load_stored_session(store), std::nullopt);
  EXPECT_TRUE(store.credentials.empty());
}

// Setting credential_error makes the fake store fail. store_session then returns that text as a
// failed Status, and the existing entry keeps its previous bytes.
TEST(StoredSession, AFailedWriteLeavesTheEntryAndGivesTheStoresText) {
  platform::FakePlatform store;
  store.credentials[std::string(SESSION_CREDENTIAL_TARGET)] = "previous";
  store.credential_error = "locked";
  EXPECT_EQ(store_session(store, {"t", "u", std::nullopt}), Status(fail("locked")));
  store.credential_error.reset();
  EXPECT_EQ(store.credentials[std::string(SESSION_CREDENTIAL_TARGET)], "previous");
}

// One stored-bytes case: the raw entry content and the session expected from loading it, or
// nullopt when loading must reject it. The name labels the generated test and is what PrintTo
// shows.
struct Blob {
  std::string name;
  std::string bytes;
  std::optional<AuthSession> loaded;
  friend void PrintTo(const Blob& b, std::ostream* os) { *os << b.name; }
};

class LoadStoredSession : public ::testing::TestWithParam<Blob> {};

// Whether the load accepts or rejects the bytes, the entry must still hold exactly what was put
// there, so loading never rewrites or deletes it.
TEST_P(LoadStoredSession, ReadsOnlyAWholeValidRecordAndNeverTouchesTheEntry) {
  platform::FakePlatform store;
  store.credentials[std::string(SESSION_CREDENTIAL_TARGET)] = GetParam().bytes;
  EXPECT_EQ(load_stored_session(store), GetParam().loaded);
  EXPECT_EQ(store.credentials[std::string(SESSION_CREDENTIAL_TARGET)], GetParam().bytes);
}

// Accepted are surrounding whitespace, any member order, unknown members, a null refresh token and
// a three-element array. Rejected are a leading byte order mark, anything after the value, invalid
// UTF-8, a missing username, a repeated token member, a two-element array, empty input, and a
// number too large for a double anywhere in the record.
INSTANTIATE_TEST_SUITE_P(
    Blobs, LoadStoredSession,
    ::testing::Values(
        Blob{"stored_form", R"({"token":"t","username":"u","refresh_token":"r"})",
             AuthSession{"t", "u", "r"}},
        Blob{"whitespace_around_and_other_order", " \n{\"username\":\"u\",\"token\":\"t\",\"x\":1}\r\n",
             AuthSession{"t", "u", std::nullopt}},
        Blob{"null_refresh_token", R"({"token":"t","username":"u","refresh_token":null})",
             AuthSession{"t", "u", std::nullopt}},
        Blob{"array_form", R"(["t","u","r"])", AuthSession{"t", "u", "r"}},
        Blob{"byte_order_mark", "\xEF\xBB\xBF{\"token\":\"t\",\"username\":\"u\"}", std::nullopt},
        Blob{"trailing_text", R"({"token":"t","username":"u"} x)", std::nullopt},
        Blob{"two_values", R"({"token":"t","username":"u"}{})", std::nullopt},
        Blob{"invalid_utf8", "{\"token\":\"t\xFF\",\"username\":\"u\"}", std::nullopt},
        Blob{"missing_username", R"({"token":"t"})", std::nullopt},
        Blob{"duplicate_token", R"({"token":"t","token":"s","username":"u"})", std::nullopt},
        Blob{"short_array", R"(["t","u"])", std::nullopt}, Blob{"empty", "", std::nullopt},
        // Read at start-up outside any guard: these once ended the process.
        Blob{"refresh_token_beyond_double", R"({"token":"t","username":"u","refresh_token":1e999})",
             std::nullopt},
        Blob{"unknown_member_beyond_double", R"({"token":"t","username":"u","x":[-9e444]})", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Both an absent entry and a store that reports an error give nullopt instead of a failure.
TEST(LoadStoredSessionWithoutEntry, IsNone) {
  platform::FakePlatform store;
  EXPECT_EQ(load_stored_session(store), std::nullopt);
  store.credential_error = "no store";
  EXPECT_EQ(load_stored_session(store), std::nullopt);
}

// --- token expiry

std::string b64url(std::string_view bytes) {
  // The test encoder uses the URL-safe alphabet with no padding, which is the form the token
  // reader requires.
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    // Bits gather in a 32-bit buffer; only the low count bits are still pending, so bits shifted
    // out at the top are already emitted. For "a" (0x61), count reaches 8, (0x61>>2)&63 = 24 gives
    // 'Y', and 2 bits remain.
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += alphabet[(bits >> count) & 63];
    }
  }
  // The leftover 2 or 4 bits are left-aligned with zero low bits. For "a": (0x61<<4)&63 = 16 gives
  // 'Q', so "YQ", matching the decoder test below.
  if (count > 0) out += alphabet[(bits << (6 - count)) & 63];
  return out;
}

// Fixed now: 1,700,000,000 s plus 900 ms. The fraction shows only whole seconds of now count, so
// exp 1700000100 gives 100 left, not 99.1.
const auto NOW = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) + 900ms;

struct TokenCase {
  std::string name;
  std::string token;
  // Expected seconds until exp, or 0 when the token can't be read or has expired.
  std::uint64_t left;
  friend void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }
};

class TokenSecondsLeft : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenSecondsLeft, ReadsTheExpiryOfTheFirstPart) {
  EXPECT_EQ(token_seconds_left(GetParam().token, NOW), GetParam().left);
}

// Claims come only from the text before the first dot, so a token with no dot, or with claims only
// after it, gives 0. Padding, '+' or '/', and a final character with nonzero unused bits all give
// 0. exp must be a non-negative integer number. exp equal to the current second gives 0, and the
// largest 64-bit exp gives the exact difference. A number beyond double range anywhere gives 0.
INSTANTIATE_TEST_SUITE_P(
    Tokens, TokenSecondsLeft,
    ::testing::Values(
        TokenCase{"hundred_seconds_left_fraction_cut", b64url(R"({"exp":1700000100})") + ".sig", 100},
        TokenCase{"three_parts_claims_first",
                  b64url(R"({"sub":"x","exp":1700000100})") + ".b." + b64url("{}"), 100},
        TokenCase{"array_form", b64url("[1700000010]") + ".x", 10},
        TokenCase{"whitespace_around", b64url(" {\"exp\":1700000001}\n") + ".", 1},
        TokenCase{"claims_in_a_later_part_only", "eyJ9." + b64url(R"({"exp":1700000100})"), 0},
        TokenCase{"no_dot", b64url(R"({"exp":1700000100})"), 0},
        TokenCase{"padded", b64url(R"({"exp":1700000100}x)") + "=.s", 0},
        TokenCase{"standard_alphabet", "+/" + b64url(R"({"exp":1})") + ".s", 0},
        TokenCase{"impossible_trailing_bits", b64url(R"({"exp":1700000100})").substr(0, 22) + "B.s", 0},
        TokenCase{"no_exp", b64url(R"({"iat":1})") + ".s", 0},
        TokenCase{"exp_as_text", b64url(R"({"exp":"1700000100"})") + ".s", 0},
        TokenCase{"exp_negative", b64url(R"({"exp":-5})") + ".s", 0},
        TokenCase{"exp_fractional", b64url(R"({"exp":1700000100.5})") + ".s", 0},
        TokenCase{"expired", b64url(R"({"exp":1699999999})") + ".s", 0},
        TokenCase{"expiring_this_second", b64url(R"({"exp":1700000000})") + ".s", 0},
        TokenCase{"largest_exp", b64url(R"({"exp":18446744073709551615})") + ".s",
                  18446744073709551615ull - 1'700'000'000ull},
        TokenCase{"exp_beyond_double", b64url(R"({"exp":1e999})") + ".s", 0},
        TokenCase{"other_claim_beyond_double", b64url(R"({"exp":1700000100,"n":9e444})") + ".s", 0}),
    [](const auto& info) { return info.param.name; });

// A clock before the epoch counts as time zero, so exp 7 leaves 7 seconds, not 57.
TEST(TokenSecondsLeftClock, BeforeNineteenSeventyCountsAsTimeZero) {
  const auto before = std::chrono::system_clock::time_point(-std::chrono::seconds(50));
  EXPECT_EQ(token_seconds_left(b64url(R"({"exp":7})") + ".s", before), 7u);
}

// Lengths of 0, 2, 3 and 4 characters decode, and a remainder of one character is rejected. "YR"
// differs from "YQ" only in unused low bits, so it shows those bits must be zero. Padding and
// spaces are rejected.
TEST(Base64Url, DecodesEveryLengthStrictly) {
  EXPECT_EQ(decode_base64url_unpadded(""), "");
  EXPECT_EQ(decode_base64url_unpadded("_-8"), "\xFF\xEF");
  EXPECT_EQ(decode_base64url_unpadded("YQ"), "a");
  EXPECT_EQ(decode_base64url_unpadded("YR"), std::nullopt);  // low bits set
  EXPECT_EQ(decode_base64url_unpadded("YWI"), "ab");
  EXPECT_EQ(decode_base64url_unpadded("YWJ"), std::nullopt);
  EXPECT_EQ(decode_base64url_unpadded("YWK"), std::nullopt);
  EXPECT_EQ(decode_base64url_unpadded("YWJj"), "abc");
  EXPECT_EQ(decode_base64url_unpadded("YWJjZ"), std::nullopt);  // a lone sixth of a byte
  EXPECT_EQ(decode_base64url_unpadded("YQ=="), std::nullopt);
  EXPECT_EQ(decode_base64url_unpadded("Y Q"), std::nullopt);
}

}  // namespace
}  // namespace kavesk::account
