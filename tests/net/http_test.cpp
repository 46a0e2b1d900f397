/*
 * Checks send_with_retry against a local HTTP server. It covers which statuses and connection
 * failures are repeated, the waits of one and three seconds between three attempts, and what comes
 * back when the attempts run out. It also covers cancellation during a wait, and shows that a
 * request whose reply has begun arriving is never sent again. Waits go through a substitute sleep
 * that only records them, except in the cancellation test, which uses the real one. The rest
 * checks HttpClient's read timeout, its round trip of method, headers and body, and how
 * error_chain_text joins a message with its causes.
 */
#include "net/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/http_server.hpp"

namespace kavesk::net {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records the waits instead of sleeping, so the retry rule is checked without real time passing.
std::vector<std::chrono::milliseconds> g_waits;
// Returning true lets the retry go on, so the tests see every attempt without real time passing.
bool record_wait(std::chrono::milliseconds d, std::stop_token) {
  g_waits.push_back(d);
  return true;
}

class SendWithRetry : public ::testing::Test {
 protected:
  // g_waits is shared by all tests, so each one starts with it empty.
  void SetUp() override { g_waits.clear(); }

  // Serves the statuses in order, then repeats the last one.
  void serve_statuses(std::vector<int> statuses) {
    // The server answers on its own thread, hence the atomic counter; statuses is captured by
    // value and must hold at least one entry. With {429, 200} the first call gets 429 and every
    // later call gets 200.
    server_.server().Get("/f", [this, statuses](const httplib::Request&, httplib::Response& res) {
      const std::size_t n = calls_++;
      res.status = statuses[std::min(n, statuses.size() - 1)];
      res.set_content("status " + std::to_string(res.status), "text/plain");
    });
    server_.start();
  }

  test::LocalHttpServer server_;
  std::atomic<std::size_t> calls_{0};
};

// When every attempt gets a server error, the last reply comes back as a value, not as an error.
TEST_F(SendWithRetry, GivesBackTheThirdServerErrorAfterWaitsOfOneAndThreeSeconds) {
  serve_statuses({503});
  auto result = send_with_retry(HttpClient(), server_.url("/f"), {}, record_wait);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 503);
  EXPECT_EQ(calls_, 3u);
  EXPECT_THAT(g_waits, ElementsAre(1s, 3s));
}

TEST_F(SendWithRetry, RetriesTooManyRequestsThenGivesBackSuccess) {
  serve_statuses({429, 200});
  auto result = send_with_retry(HttpClient(), server_.url("/f"), {}, record_wait);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "status 200");
  EXPECT_THAT(g_waits, ElementsAre(1s));
}

// Each status gets a fresh server with its own fixed handler; none of these statuses leads to a
// wait.
TEST_F(SendWithRetry, OtherStatusesComeBackAtOnce) {
  for (int status : {404, 403, 301 /* no Location: not followed */}) {
    calls_ = 0;
    g_waits.clear();
    test::LocalHttpServer server;
    server.server().Get("/f",
                        [status](const httplib::Request&, httplib::Response& res) { res.status = status; });
    server.start();
    auto result = send_with_retry(HttpClient(), server.url("/f"), {}, record_wait);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, status);
    EXPECT_TRUE(g_waits.empty()) << status;
  }
}

// 408 and 599 are both retried, so only the third call gets 200.
TEST_F(SendWithRetry, RetriesRequestTimeoutAndEveryFiveHundredStatus) {
  serve_statuses({408, 599, 200});
  auto result = send_with_retry(HttpClient(), server_.url("/f"), {}, record_wait);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(calls_, 3u);
}

// Nothing listens at refused_url, so each of the three attempts fails to connect.
TEST_F(SendWithRetry, RefusedConnectionIsRetriedAndTheLastFailureGivenBack) {
  auto result = send_with_retry(HttpClient(), test::refused_url("/f"), {}, record_wait);
  ASSERT_FALSE(result);
  EXPECT_THAT(error_chain_text(result.error()), HasSubstr("error sending request for url"));
  EXPECT_THAT(g_waits, ElementsAre(1s, 3s));
}

TEST_F(SendWithRetry, ServerThatComesUpAfterTwoRefusalsAnswersTheThirdAttempt) {
  const std::string url = test::refused_url("/f");
  // The port is the text after the last colon of the refused address.
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  test::LocalHttpServer late;
  late.server().Get(
      "/f", [](const httplib::Request&, httplib::Response& res) { res.set_content("up", "text/plain"); });
  int waits = 0;
  std::jthread loop;
  auto result = send_with_retry(HttpClient(), url, {}, [&](std::chrono::milliseconds, std::stop_token) {
    // The server binds the refused port during the second wait, so the third attempt reaches it;
    // the yield loop holds the wait until the server is listening.
    if (++waits == 2) {  // the server comes up during the second wait
      late.server().bind_to_port("127.0.0.1", port);
      loop = std::jthread([&] { late.server().listen_after_bind(); });
      while (!late.server().is_running()) std::this_thread::yield();
    }
    return true;
  });
  ASSERT_TRUE(result) << error_chain_text(result.error());
  EXPECT_EQ(result->body, "up");
  EXPECT_EQ(waits, 2);
  // The listening thread only returns once the server stops, and loop joins that thread when the
  // test ends.
  late.server().stop();
}

// A URL that cannot be parsed is still tried three times, with two waits between the attempts.
TEST_F(SendWithRetry, UnparsableUrlFailsAfterThreeAttempts) {
  auto result = send_with_retry(HttpClient(), "ht!tp://not a url", {}, record_wait);
  ASSERT_FALSE(result);
  EXPECT_EQ(g_waits.size(), 2u);
}

TEST_F(SendWithRetry, CancelDuringAWaitEndsAtOnce) {
  serve_statuses({503});
  CancelWatch watch;
  // Cancels once the server has seen the first request, so cancellation lands during the real
  // one-second wait and no second request is made.
  std::jthread canceller([&] {
    while (calls_ == 0) std::this_thread::yield();
    watch.cancel();
  });
  auto result = send_with_retry(HttpClient(), server_.url("/f"), watch.token());  // real, cancellable sleep
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().cancelled);
  EXPECT_EQ(calls_, 1u);
}

// The server writes five bytes and then goes silent until release. The 300 ms read limit ends the
// get mid-body, and release is set afterwards so the provider can finish.
TEST(HttpClient, SilentServerMidBodyTimesOutOnTheReadLimit) {
  test::LocalHttpServer server;
  std::atomic<bool> release{false};
  server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
      sink.write("first", 5);
      while (!release) std::this_thread::sleep_for(10ms);  // then silence
      sink.done();
      return true;
    });
  });
  server.start();
  HttpClientOptions options;
  options.read_timeout = 300ms;  // shortened: the real client waits 30 s
  auto result = HttpClient(options).get(server.url("/slow"));
  release = true;
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().timed_out);
  EXPECT_THAT(error_chain_text(result.error()), HasSubstr("timed out"));
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsHeadersBack) {
  test::LocalHttpServer server;
  server.server().Post("/api", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Set-Cookie", "a=1");
    res.set_header("Set-Cookie", "b=2");
    res.set_content(req.body, "application/json");
  });
  server.start();
  HttpRequest request;
  request.method = "POST";
  request.url = server.url("/api");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = R"({"a":1})";
  auto result = HttpClient().send(request);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body, R"({"a":1})");
  // Both Set-Cookie values come back in order, looked up under a lower-case name.
  EXPECT_THAT(result->headers_named("set-cookie"), ElementsAre("a=1", "b=2"));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].headers.find("Content-Type")->second, "application/json");
}

struct ChainCase {
  const char* label;
  std::string message;
  std::vector<std::string> causes;
  std::string expected;
  // Each case is printed by its label alone.
  friend void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.label; }
};

class ErrorChainText : public ::testing::TestWithParam<ChainCase> {};

// "A" with causes "B", "" and "A: B" gives "A: B": "B" is joined after ": ", the empty cause is
// skipped, and "A: B" is already contained. Containment is case-sensitive, and a cause found
// anywhere in the text so far is dropped.
TEST_P(ErrorChainText, JoinsCausesSkippingEmptyAndContained) {
  EXPECT_EQ(error_chain_text(GetParam().message, GetParam().causes), GetParam().expected);
}

// The labels become the test names, so each must be a valid test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorChainText,
    ::testing::Values(ChainCase{"no_causes", "A", {}, "A"},
                      ChainCase{"skips_empty_and_contained", "A", {"B", "", "A: B"}, "A: B"},
                      ChainCase{
                          "each_level_joined", "send", {"connect", "refused"}, "send: connect: refused"},
                      ChainCase{"containment_is_case_sensitive", "Timeout", {"timeout"}, "Timeout: timeout"},
                      ChainCase{"contained_in_the_middle", "a long text", {"long"}, "a long text"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kavesk::net

namespace kavesk::net {
namespace {

TEST(SendWithRetryRequest, HeadComesFirstAndAFailureMidBodyIsNotSentAgain) {
  test::LocalHttpServer server;
  std::atomic<int> calls{0};
  server.server().Get("/f", [&](const httplib::Request&, httplib::Response& res) {
    ++calls;
    res.set_content_provider(10, "application/octet-stream",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // The server announces ten bytes but closes after the first five.
                               if (offset > 0) return false;  // closes after five bytes
                               sink.write("01234", 5);
                               return true;
                             });
  });
  server.start();
  std::vector<std::string> seen;
  HttpRequest request;
  request.url = server.url("/f");
  // on_head runs before any body chunk; it records the status and whether any headers arrived.
  request.on_head = [&](long status, const Headers& headers) {
    seen.push_back("head " + std::to_string(status) + " " + std::to_string(headers.size() > 0));
    return true;
  };
  request.on_body = [&](long, std::string_view chunk) {
    seen.push_back(std::string(chunk));
    return true;
  };
  int waits = 0;
  auto result = send_with_retry(HttpClient(), request, [&](std::chrono::milliseconds, std::stop_token) {
    ++waits;
    return true;
  });
  // Once body bytes have reached on_body, the failure is not retried: there is one call and no
  // wait, and the error marks the response as started.
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().response_started);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(waits, 0);
  EXPECT_THAT(seen, ::testing::ElementsAre("head 200 1", "01234"));
}

}  // namespace
}  // namespace kavesk::net
