// The pieces every account call shares: base address, addresses, the error envelope, reading a
// reply whose body breaks off, and the captcha fragment's form decoding.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "account/captcha.hpp"
#include "account/site_api.hpp"
#include "core/text.hpp"
#include "platform/fake/fake_platform.hpp"
#include "support/fault_server.hpp"
#include "support/http_server.hpp"

namespace kavesk::account {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The variable is returned exactly as set, with no trimming or checking, so an empty string, a
// padded value and a non-URL all come back unchanged. When it is unset, the site root comes back
// instead.
TEST(AuthBaseUrl, IsTheVariableExactlyAsSetElseTheSiteRoot) {
  platform::FakePlatform platform;
  EXPECT_EQ(auth_base_url(platform), "https://kavesk.example");
  for (std::string value : {"", " http://h:1/ ", "not a url"}) {
    platform.environment["KAVESK_AUTH_URL"] = value;
    EXPECT_EQ(auth_base_url(platform), value);
  }
  // A value holding the byte 0xFF, which never occurs in UTF-8, is treated like an unset variable
  // and yields the site root.
  platform.environment["KAVESK_AUTH_URL"] = "http://h\xFF";
  EXPECT_EQ(auth_base_url(platform), "https://kavesk.example");
}

// The 15-second total limit bounds the whole call, and the per-read timeout is set to zero.
TEST(AuthHttpClient, LimitsTheWholeRequestToFifteenSeconds) {
  const auto client = build_auth_http_client();
  EXPECT_EQ(client.options().total_timeout, std::chrono::milliseconds(15'000));
  EXPECT_EQ(client.options().read_timeout, std::chrono::milliseconds(0));
}

TEST(SiteHostName, IsTheHostOfTheSiteRoot) {
  EXPECT_EQ(site_host_name(), "kavesk.example");
}

struct PromoAddressCase {
  std::string base;
  std::string code;
  std::string address;
};

// The code is appended as one escaped segment after the base's path. A root path adds no extra
// slash, but a non-root path ending in "/" gives "prefix//api". A code of ".." is resolved away,
// so the address has no code segment at all. A "/" inside the code becomes %2F and so stays within
// one segment. The base's query and fragment move after the new path, with their own escapes left
// as written, such as a lower-case %2f.
TEST(PromoAddress, AppendsEscapedSegmentsAndKeepsQueryAndFragment) {
  for (const auto& c : std::vector<PromoAddressCase>{
           {"https://kavesk.example", "START", "https://kavesk.example/api/promo/START/use"},
           {"https://kavesk.example/", "START", "https://kavesk.example/api/promo/START/use"},
           {"http://127.0.0.1:8080/prefix", "a b", "http://127.0.0.1:8080/prefix/api/promo/a%20b/use"},
           {"http://h/prefix/", "x", "http://h/prefix//api/promo/x/use"},
           {"http://h/?q=1#frag", "x", "http://h/api/promo/x/use?q=1#frag"},
           {"http://h", "..", "http://h/api/promo/use"},
           {"http://h", "?#%", "http://h/api/promo/%3F%23%25/use"},
           {"http://h/", "ab/c", "http://h/api/promo/ab%2Fc/use"},
           {"http://h/?q=%2f#%2f", "\xC3\xA9", "http://h/api/promo/%C3%A9/use?q=%2f#%2f"},
       }) {
    auto address = promo_address(c.base, c.code);
    ASSERT_TRUE(address) << c.base << " " << address.error();
    // Escapes in upper case, as URL producers write them.
    EXPECT_EQ(*address, c.address);
  }
  // An empty base and a base with no scheme are both reported as errors rather than built into an
  // address.
  EXPECT_FALSE(promo_address("", "x"));
  EXPECT_FALSE(promo_address("no scheme here", "x"));
}

// The result replaces the path, query and fragment with the captcha page and its embed flag. Its
// host field holds the bare host without the port.
TEST(CaptchaPageAddress, KeepsSchemeHostAndPortAndReplacesTheRest) {
  auto page = captcha_page_address("http://127.0.0.1:8080/some/path?x=1#y");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->url, "http://127.0.0.1:8080/launcher-captcha.html?embed=1");
  EXPECT_EQ(page->host, "127.0.0.1");
  EXPECT_FALSE(captcha_page_address(""));
}

// The message is taken even when it is empty. Any other shape falls back to the second argument:
// an error that is a string, a numeric message, a top-level message, null, or an array.
TEST(SiteErrorText, TakesOnlyAStringMessageInsideAnErrorObject) {
  EXPECT_EQ(site_error_text(Json::parse(R"({"error":{"message":"m"}})"), "f"), "m");
  EXPECT_EQ(site_error_text(Json::parse(R"({"error":{"message":""}})"), "f"), "");
  for (const char* body :
       {R"({"error":"m"})", R"({"error":{"message":5}})", R"({"message":"m"})", "null", "[]"}) {
    EXPECT_EQ(site_error_text(Json::parse(body), "f"), "f") << body;
  }
}

// Pairs are split on "&", and empty pairs are skipped; the first pair whose decoded name is
// "token" wins. Both name and value are form-decoded, so "+" becomes a space and %2B becomes "+".
// The value starts after the first "=", which keeps "a=b" whole. A bare "token" with no "=", or no
// token pair at all, gives an empty string.
TEST(CaptchaFragment, TakesTheFirstTokenFormDecoded) {
  EXPECT_EQ(captcha_token_from_fragment("a=1&&token=x%2By+z&token=second"), "x+y z");
  EXPECT_EQ(captcha_token_from_fragment("tok%65n=a=b"), "a=b");
  EXPECT_EQ(captcha_token_from_fragment("token"), "");
  EXPECT_EQ(captcha_token_from_fragment("x=1"), "");
  EXPECT_EQ(captcha_token_from_fragment(""), "");
  // An escape that decodes to a byte that isn't valid UTF-8 is replaced rather than rejecting the
  // token, and the rest of the value is kept.
  EXPECT_EQ(captcha_token_from_fragment("token=%FFok"), "\xEF\xBF\xBDok");
}

// --- reading a reply whose body does not arrive whole

class BrokenBody : public ::testing::Test {
 protected:
  // Each route announces a 100-byte body. /cut sends 5 bytes and then ends the stream at once;
  // /slow sends the same bytes but ends only after 600 ms; /silent sends no head at all for 600
  // ms.
  void SetUp() override {
    site_.server().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("{\"a\":", 5);
        return false;  // the connection drops with 95 bytes missing
      });
    });
    site_.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("{\"a\":", 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        return false;
      });
    });
    site_.server().Get("/silent", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      res.set_content("{}", "application/json");
    });
    site_.start();
  }

  // The 200 ms total limit lies below the 600 ms delays, so /slow times out mid-body and /silent
  // times out before any head. The "{}" in "prefix: {}" is filled with the transport error's text.
  Result<SiteReply> get(const std::string& path) {
    auto options = auth_client_options();
    options.total_timeout = std::chrono::milliseconds(200);
    net::HttpRequest request;
    request.url = site_.url(path);
    return send_to_site(net::HttpClient(options), request, "prefix: {}");
  }

  test::LocalHttpServer site_;
};

// Once a 200 head has arrived, a body that is cut short or timed out is kept as an error on the
// body, while the reply itself succeeds. body_or_null then gives a JSON null.
TEST_F(BrokenBody, AReplyThatBreaksOffIsAnUnreadableBodyNotATransportFailure) {
  for (const char* path : {"/cut", "/slow"}) {
    auto reply = get(path);
    ASSERT_TRUE(reply) << path << ": " << reply.error();
    EXPECT_EQ(reply->status, 200);
    ASSERT_FALSE(reply->body);
    EXPECT_THAT(reply->body.error(), StartsWith("error decoding response body: ")) << path;
    EXPECT_EQ(reply->body_or_null(), Json(nullptr));
  }
}

// With no head inside the limit, the whole call fails, and its error is the prefix format filled
// with the timeout text.
TEST_F(BrokenBody, NoReplyHeadWithinTheLimitIsATransportFailure) {
  auto reply = get("/silent");
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error(), StartsWith("prefix: error sending request for url"));
  EXPECT_THAT(reply.error(), HasSubstr("timed out"));
}

// A reply far over the cap of a JSON reply, valid JSON all the same: as sent, and gzip-compressed
// to a few kilobytes on the wire. Neither is taken whole.
TEST(OversizedReply, IsAnUnreadableBodyCountedAfterDecoding) {
  // The padding alone is one byte over JSON_BODY_CAP. Spaces compress very well, so the compressed
  // run passes only if the cap is counted on the decoded bytes rather than the bytes on the wire.
  const std::string padded = "{\"a\":1" + std::string(net::JSON_BODY_CAP + 1, ' ') + "}";
  for (const bool compressed : {false, true}) {
    test::FaultServer site;
    site.compress_when_accepted(compressed);
    site.put("/api/game/launcher/login", padded);
    auto reply = send_to_site(net::HttpClient(auth_client_options()),
                              json_post(site.url("/api/game/launcher/login"), Json::object()), "prefix: {}");
    ASSERT_TRUE(reply) << compressed << ": " << reply.error();
    EXPECT_EQ(reply->status, 200) << compressed;
    ASSERT_FALSE(reply->body) << compressed;
    EXPECT_THAT(reply->body.error(), HasSubstr("larger than allowed")) << compressed;
  }
}

}  // namespace
}  // namespace kavesk::account
