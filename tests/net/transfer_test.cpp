// The transfer engine and the HTTP limits every request keeps, against the fault-injecting server.

#include "net/transfer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "net/reply_head.hpp"
#include "support/fault_server.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace kavesk::net {
namespace {

using namespace std::chrono_literals;
using test::Fault;
using test::FaultServer;
using ::testing::HasSubstr;

// ---- the strict readers

struct CountCase {
  const char* text;
  std::optional<std::uint64_t> value;
};

// parse_byte_count takes plain decimal digits only: no sign, blanks, hex prefix, trailing text or
// empty string. 18446744073709551615 is the largest uint64_t and fits; one more overflows and
// gives none.
TEST(ByteCount, TakesOnlyPlainDigitsThatFit) {
  const CountCase cases[] = {{"0", 0},
                             {"1234", 1234},
                             {"18446744073709551615", 18446744073709551615ull},
                             {"18446744073709551616", std::nullopt},
                             {"-1", std::nullopt},
                             {"+1", std::nullopt},
                             {" 1", std::nullopt},
                             {"1 ", std::nullopt},
                             {"12x", std::nullopt},
                             {"0x10", std::nullopt},
                             {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_byte_count(c.text), c.value) << '"' << c.text << '"';
}

// A range reads as "bytes first-last/total", where the total may be "*". All of these are refused:
// last before first, last at or past the total (0-10 of 10), a missing total or end, another unit,
// trailing text and a doubled blank.
TEST(ContentRangeReader, ReadsTheRangeAndRefusesWhatIsNotOne) {
  EXPECT_EQ(parse_content_range("bytes 0-9/10"), (ContentRange{0, 9, 10}));
  EXPECT_EQ(parse_content_range("bytes 5-9/*"), (ContentRange{5, 9, std::nullopt}));
  for (const char* bad : {"bytes 9-5/10", "bytes 0-10/10", "bytes -1-5/10", "bytes 0-5", "items 0-5/10",
                          "bytes 0-5/10x", "bytes  0-5/10", "bytes 0-/10"})
    EXPECT_EQ(parse_content_range(bad), std::nullopt) << bad;
}

// A repeated Content-Length counts once when the values agree, whatever the case of the name.
// Disagreeing values, a negative value, a chunked body or no header at all give no length.
TEST(AnnouncedLength, IsTheOneContentLengthOfABodyNotChunked) {
  EXPECT_EQ(announced_length({{"Content-Length", "12"}}), 12u);
  EXPECT_EQ(announced_length({{"Content-Length", "12"}, {"content-length", "12"}}), 12u);
  EXPECT_EQ(announced_length({{"Content-Length", "12"}, {"Content-Length", "13"}}), std::nullopt);
  EXPECT_EQ(announced_length({{"Content-Length", "-1"}}), std::nullopt);
  EXPECT_EQ(announced_length({{"Content-Length", "12"}, {"Transfer-Encoding", "chunked"}}), std::nullopt);
  EXPECT_EQ(announced_length({}), std::nullopt);
}

// ---- the engine

class Engine : public ::testing::Test {
 protected:
  // Every Engine test starts with the object stored at /object on the fault-injecting server.
  Engine() { server.put("/object", content); }

  // Waits of one and three seconds, recorded instead of slept; the last two arguments of transfer
  // are left empty.
  TransferResult run(const TransferRequest& request, Sink& sink) {
    RetryPolicy retry;
    retry.waits = {1s, 3s};
    retry.sleep = [this](std::chrono::milliseconds d, std::stop_token) {
      waits.push_back(d);
      return true;
    };
    return transfer(client, request, sink, retry, {}, {});
  }

  TransferRequest request(std::string path = "/object") {
    TransferRequest r;
    r.url = server.url(path);
    return r;
  }

  FaultServer server;
  HttpClient client{download_client_options()};
  // 10000 bytes, 5000 of 'c' then 5000 of 'd', so a reply cut at the middle and resumed at the
  // wrong place would show in the file.
  std::string content = std::string(5000, 'c') + std::string(5000, 'd');
  std::vector<std::chrono::milliseconds> waits;
  test::TempDir dir;
};

TEST_F(Engine, AnEmptyPartIsCompleteWithoutARequest) {
  MemorySink sink(100);
  TransferRequest r = request();
  r.size = content.size();
  // A range whose second value is zero asks for no bytes, so the transfer succeeds without
  // contacting the server.
  r.range = TransferRequest::Range{10, 0};
  ASSERT_TRUE(run(r, sink));
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(sink.bytes(), "");
}

// A sink that another writer completes while the transfer waits to try again.
class CompletedDuringTheWait final : public Sink {
 public:
  // held() reports held_, which the test's sleep sets to the whole size, as if another writer had
  // finished the object while the transfer waited.
  std::uint64_t held() const override { return held_; }
  Status begin(bool) override { return {}; }
  Status write(std::string_view chunk) override {
    held_ += chunk.size();
    return {};
  }
  Status finish() override {
    finished = true;
    return {};
  }
  std::uint64_t held_ = 0;
  bool finished = false;
};

// After the 500 the transfer calls before_wait, sleeps, and then finds the sink already holding
// the whole object, so it finishes the sink and makes no second request.
TEST_F(Engine, AWaitThatFindsTheObjectWholeEndsWithoutAnotherRequest) {
  server.queue(Fault::status_500);
  CompletedDuringTheWait sink;
  TransferRequest r = request();
  r.size = content.size();
  RetryPolicy retry;
  retry.waits = {1s};
  bool told = false;
  retry.before_wait = [&] { told = true; };
  retry.sleep = [&](std::chrono::milliseconds, std::stop_token) {
    sink.held_ = content.size();
    return true;
  };
  ASSERT_TRUE(transfer(client, r, sink, retry, {}, {}));
  EXPECT_TRUE(told);
  EXPECT_TRUE(sink.finished);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(Engine, ABrokenReplyIsResumedIntoTheSameFile) {
  server.queue(Fault::drop_half);
  // drop_half cuts the first reply after 5000 bytes. The resume asks for "bytes=5000-" and appends
  // to the same file, and after one wait of a second the two halves make the whole content.
  FileSink file = FileSink::create(dir / "f", {.durable = true});
  TransferRequest r = request();
  r.size = content.size();
  ASSERT_TRUE(run(r, file));
  ASSERT_TRUE(file.close());
  EXPECT_EQ(test::read_file(dir / "f"), content);
  EXPECT_EQ(server.requests().at(1).header("range"), "bytes=5000-");
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{1s});
}

TEST_F(Engine, AWholeReplyToAResumeEmptiesTheFileFirst) {
  server.queue(Fault::drop_half);
  // The resume's reply ignores the range and brings the whole object; with whole_reply_restarts
  // the file is emptied first, so the first half is not stored twice.
  server.queue(Fault::ignore_range);
  FileSink file = FileSink::create(dir / "f", {});
  TransferRequest r = request();
  r.whole_reply_restarts = true;
  ASSERT_TRUE(run(r, file));
  ASSERT_TRUE(file.close());
  EXPECT_EQ(test::read_file(dir / "f"), content);
}

TEST_F(Engine, AWholeReplyToAResumeThatBreaksOffAgainIsNoProgress) {
  // A mirror that answers every request, resumes included, with the whole object and hangs up half
  // way: the file starts over each time and never gets further.
  server.fault_rule([](std::size_t) { return Fault::whole_halved; });
  FileSink file = FileSink::create(dir / "f", {});
  TransferRequest r = request();
  r.whole_reply_restarts = true;
  RetryPolicy retry;
  retry.waits = {1s, 3s};
  // Progress would restart the waits, but each attempt ends at the same point of a file that
  // starts over. The waits therefore run out after 1 s and 3 s and three requests, and the
  // transfer ends as a connection failure.
  retry.progress_restarts_waits = true;
  retry.sleep = [this](std::chrono::milliseconds d, std::stop_token) {
    waits.push_back(d);
    return waits.size() < 10;  // a transfer that keeps going is stopped here
  };
  const auto result = transfer(client, r, file, retry, {}, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, TransferFailure::connection);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 3s}));
  EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(Engine, AReplyOfAnyStatusIsTheObjectOnlyWhenTheCallerJudgesItsContent) {
  TransferRequest r = request();
  // With any_status, the 404 page is stored and counts as success at once, without a wait.
  r.any_status = true;
  // A host's error page goes into the sink at once, for the caller's own check to refuse.
  server.queue(Fault::status_404);
  MemorySink page(1 << 20);
  ASSERT_TRUE(run(r, page));
  EXPECT_NE(page.bytes(), content);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(waits.empty());

  // A busy host is still retried; the last attempt's reply is kept.
  server.queue(Fault::status_503, 3);
  // Three 503 replies: the third is kept after waits of 1 s and 3 s. request_count is cumulative,
  // so it reads 1 + 3 = 4.
  MemorySink busy(1 << 20);
  ASSERT_TRUE(run(r, busy));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 3s}));
  EXPECT_EQ(server.request_count(), 4u);

  // Without it, the same replies end the transfer with their status.
  waits.clear();
  // Without any_status, the 404 fails the transfer with its status and nothing reaches the sink.
  r.any_status = false;
  server.queue(Fault::status_404);
  MemorySink refused(1 << 20);
  const auto failed = run(r, refused);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().http_status, 404);
  EXPECT_EQ(refused.bytes(), "");
}

TEST_F(Engine, ABodyOverTheLimitIsRefusedBeforeItIsStored) {
  // The endless object is 1 GiB. The transfer fails as too_much with no more than the 1 MiB limit
  // stored, and the server sent well under 64 MiB, so the client stopped reading instead of
  // draining the body.
  server.put_endless("/endless", 1ull << 30);
  MemorySink sink(1u << 20);
  TransferRequest r = request("/endless");
  r.byte_limit = 1u << 20;
  const auto result = run(r, sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, TransferFailure::too_much);
  EXPECT_LE(sink.held(), 1u << 20);
  EXPECT_LT(server.body_bytes_sent(), 64ull << 20);
}

// The client every download goes through (the fixture's): 15 s to connect and 30 s of silence end an
// attempt, but nothing limits a download that keeps coming, however long it takes; what it may bring is
// the transfer's own limit, not the cap of the small JSON replies.
TEST_F(Engine, TheDownloadClientTakesWhatTheTransferAllowsAndRefusesAReplyOverIt) {
  EXPECT_EQ(client.options().connect_timeout, 15s);
  EXPECT_EQ(client.options().read_timeout, 30s);
  EXPECT_FALSE(client.options().total_timeout);

  // The file is one MiB over JSON_BODY_CAP and still arrives whole through the download client, so
  // the JSON cap does not apply here. A byte_limit one byte below the size is refused with nothing
  // stored.
  const std::string file(JSON_BODY_CAP + (1u << 20), 'f');
  server.put("/file", file);
  MemorySink whole(file.size());
  TransferRequest r = request("/file");
  r.size = file.size();
  ASSERT_TRUE(run(r, whole));
  EXPECT_EQ(whole.held(), file.size());

  MemorySink refused(file.size());
  TransferRequest over = request("/file");
  over.byte_limit = file.size() - 1;
  const auto result = run(over, refused);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, TransferFailure::too_much);
  EXPECT_EQ(refused.held(), 0u);
}

TEST_F(Engine, AnAnnouncedLengthOverTheLimitIsRefusedAtTheHead) {
  MemorySink sink(100);
  TransferRequest r = request();
  // The 10000-byte object announces its length, which already exceeds the limit of 100, so the
  // transfer fails before any byte is written.
  r.byte_limit = 100;
  const auto result = run(r, sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, TransferFailure::too_much);
  EXPECT_EQ(sink.held(), 0u);
}

TEST_F(Engine, ASizeCheckedTransferAsksForTheBodyAsStored) {
  // The server compresses when the client accepts it. A transfer that checks length against size
  // asks for "identity", so the bytes counted are the bytes stored.
  server.compress_when_accepted(true);
  MemorySink sink(content.size());
  TransferRequest r = request();
  r.size = content.size();
  r.require_length = true;
  ASSERT_TRUE(run(r, sink));
  EXPECT_EQ(sink.bytes(), content);
  EXPECT_EQ(server.requests().at(0).header("accept-encoding"), "identity");
}

TEST_F(Engine, CancelEndsTheWaitAsCancelled) {
  server.queue(Fault::status_503, 5);
  MemorySink sink(content.size());
  std::stop_source stop;
  RetryPolicy retry;
  retry.waits = {1s, 3s};
  // The sleep requests stop and returns false, so the transfer ends as cancelled after its first
  // request.
  retry.sleep = [&](std::chrono::milliseconds, std::stop_token) {
    stop.request_stop();
    return false;
  };
  const auto result = transfer(client, request(), sink, retry, {}, stop.get_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, TransferFailure::cancelled);
  EXPECT_EQ(server.request_count(), 1u);
}

// ---- the limits of every request

TEST(HttpLimits, ABodyOverTheCallsCapIsRefusedWithoutKeepingIt) {
  FaultServer server;
  server.put_endless("/feed", 1ull << 30);
  HttpClientOptions options;
  // A plain get with a 1 MiB cap on an endless body fails as too_large, and the server sent under
  // 64 MiB, so the client stopped reading early.
  options.max_body = 1u << 20;
  const auto result = HttpClient(options).get(server.url("/feed"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().too_large);
  EXPECT_LT(server.body_bytes_sent(), 64ull << 20);
}

TEST(HttpLimits, JsonRepliesStillMayComeCompressed) {
  FaultServer server;
  server.compress_when_accepted(true);
  server.put("/info.json", std::string(3000, '{'));
  // The default client offers gzip and hands back the decoded body.
  const auto result = HttpClient().get(server.url("/info.json"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body, std::string(3000, '{'));
  EXPECT_THAT(server.requests().at(0).header("accept-encoding").value_or(""), HasSubstr("gzip"));
}

TEST(HttpLimits, AStreamedBodyIsCappedAsWellCountedAfterDecoding) {
  FaultServer server;
  server.put_endless("/endless", 256ull << 20);
  server.compress_when_accepted(true);
  // 16 MiB of zeros compress to little on the wire, so failing as too_large shows the cap counts
  // decoded bytes. A body streamed through on_body is held to JSON_BODY_CAP as well.
  server.put("/zeros", std::string(16u << 20, '\0'));  // a few kilobytes on the wire
  for (const char* path : {"/endless", "/zeros"}) {
    HttpRequest request;
    request.url = server.url(path);
    std::uint64_t streamed = 0;
    request.on_body = [&](long, std::string_view chunk) {
      streamed += chunk.size();
      return true;
    };
    const auto result = HttpClient().send(request);
    ASSERT_FALSE(result) << path;
    EXPECT_TRUE(result.error().too_large) << path;
    EXPECT_LE(streamed, JSON_BODY_CAP) << path;
  }
  EXPECT_LT(server.body_bytes_sent(), 64ull << 20);
}

struct RedirectCase {
  const char* name;
  // The redirect's header lines as written; {port} is the server's own port.
  std::vector<std::string> lines;
  bool followed;
};

class Redirect : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(Redirect, IsFollowedOnlyOnTheSameHostOverHttp) {
  FaultServer server;
  server.put("/target", "here");
  std::vector<std::string> lines = GetParam().lines;
  for (auto& line : lines) {
    // Replaces the first "{port}" in a line, six characters, with the server's port.
    if (const auto at = line.find("{port}"); at != std::string::npos)
      line.replace(at, 6, std::to_string(server.port()));
  }
  // Hosts are compared as written, so "localhost" is refused even though it names the same machine
  // as 127.0.0.1. ftp and file addresses are refused as well. "Location : " with a blank before
  // the colon is not the header libcurl reads, so the other-host line after it is the one judged.
  server.redirect_with_lines("/moved", lines);
  // A followed redirect brings back the target's body. A refused one fails with an error that
  // mentions the redirect, and the server sees only the first request.
  const auto result = HttpClient().get(server.url("/moved"));
  if (GetParam().followed) {
    ASSERT_TRUE(result) << error_chain_text(result.error());
    EXPECT_EQ(result->body, "here");
  } else {
    ASSERT_FALSE(result);
    EXPECT_THAT(error_chain_text(result.error()), HasSubstr("redirect"));
    EXPECT_EQ(server.request_count(), 1u);
  }
}

// The address judged must be the one requested: libcurl takes the first non-empty header written
// exactly "Location:", whatever a looser reading of the head would pick.
INSTANTIATE_TEST_SUITE_P(
    Table, Redirect,
    ::testing::Values(RedirectCase{"relative", {"Location: /target"}, true},
                      RedirectCase{"same_host", {"Location: http://127.0.0.1:{port}/target"}, true},
                      RedirectCase{"another_host", {"Location: http://localhost:{port}/target"}, false},
                      RedirectCase{"ftp", {"Location: ftp://127.0.0.1:{port}/target"}, false},
                      RedirectCase{"file", {"Location: file:///etc/passwd"}, false},
                      RedirectCase{"empty_first_then_same_host", {"Location:", "Location: /target"}, true},
                      RedirectCase{"empty_first_then_another_host",
                                   {"Location:", "Location: http://localhost:{port}/target"},
                                   false},
                      RedirectCase{"blank_before_colon_then_another_host",
                                   {"Location : /target", "Location: http://localhost:{port}/target"},
                                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// A loopback TLS server with a certificate made for 127.0.0.1 at test time.
class LoopbackTls {
 public:
  LoopbackTls() {
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-keyout '" +
        (dir_ / "key.pem").string() + "' -out '" + cert().string() +
        "' -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
    made_ = std::system(make.c_str()) == 0;
  }
  bool made() const { return made_; }
  std::filesystem::path cert() const { return dir_ / "cert.pem"; }
  std::filesystem::path key() const { return dir_ / "key.pem"; }

 private:
  test::TempDir dir_;
  bool made_ = false;
};

// The plain server redirects to an https hop, which redirects back to plain http. With the
// loopback certificate trusted through ca_file, the chain is refused at that step, and plain sees
// only the first request.
TEST(RedirectChain, ThatWentThroughHttpsNeverComesBackToHttp) {
  LoopbackTls tls;
  ASSERT_TRUE(tls.made()) << "openssl could not make a certificate";
  FaultServer plain;
  plain.put("/target", "downgraded");
  httplib::SSLServer secure(tls.cert().c_str(), tls.key().c_str());
  secure.Get("/hop", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    // An empty Location first: a reader that judges it would see this https address again.
    res.headers.emplace("Location", "");
    res.headers.emplace("Location", plain.url("/target"));
  });
  // bind_to_any_port gives a free port; the yield loop waits until the secure server is listening
  // before the redirect that points at it is set up.
  const int port = secure.bind_to_any_port("127.0.0.1");
  std::jthread loop([&] { secure.listen_after_bind(); });
  while (!secure.is_running()) std::this_thread::yield();
  plain.redirect("/start", "https://127.0.0.1:" + std::to_string(port) + "/hop");

  HttpClientOptions options;
  options.ca_file = tls.cert().string();
  const auto result = HttpClient(options).get(plain.url("/start"));
  // The server is stopped before the assertions so the listening thread returns and loop can join
  // it.
  secure.stop();
  ASSERT_FALSE(result) << result->body;
  EXPECT_THAT(error_chain_text(result.error()), HasSubstr("redirect from https to http refused"));
  EXPECT_EQ(plain.request_count(), 1u);
}

}  // namespace
}  // namespace kavesk::net
