#include "shell/remote/line_link.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/patience.hpp"

namespace kavesk {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Keeps a broken build from hanging the suite; nothing here is expected to take more than a moment.
const auto patience = test::patience();

// What a link heard: its messages, and how many times its end.
class Heard {
 public:
  LineLink::OnMessage messages() {
    return [this](Json message) {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(message));
      changed_.notify_all();
    };
  }
  LineLink::OnClosed ends() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++ends_;
      changed_.notify_all();
    };
  }
  bool end_heard_within(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return ends_ > 0; });
  }
  bool messages_within(std::size_t count, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return messages_.size() >= count; });
  }
  std::vector<Json> taken() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  int end_count() {
    std::lock_guard lock(mutex_);
    return ends_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> messages_;
  int ends_ = 0;
};

// Both ends of a fresh socket pair: the link's, and the far end the test plays with bare writes.
struct Pair {
  UniqueFd near;
  UniqueFd far;
};
Pair socket_pair() {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// False once the socket refuses (the link has ended and closed it).
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

TEST(LineLink, WhatTheFarEndWritesArrivesAsWholeObjectsAndAnythingElseEndsTheLink) {
  struct Case {
    const char* what;
    // Each written as a read of its own, as far as the socket lets the test tell.
    std::vector<std::string> writes;
    std::vector<Json> messages;
    // The link ends by itself, with the far end still there.
    bool ends_by_itself;
  };
  const Case cases[] = {
      {"several messages in one read",
       {"{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n"},
       {Json{{"a", 1}}, Json{{"b", 2}}, Json{{"c", 3}}},
       false},
      {"one message split across reads", {"{\"a\":", "\"xy", "z\"}", "\n"}, {Json{{"a", "xyz"}}}, false},
      {"a read ending in a line's end, the next starting a line",
       {"{\"a\":1}", "\n{\"b\"", ":2}\n{\"c\":3", "}\n"},
       {Json{{"a", 1}}, Json{{"b", 2}}, Json{{"c", 3}}},
       false},
      {"a partial line when the far end goes", {"{\"a\":1}\n{\"b\":"}, {Json{{"a", 1}}}, false},
      {"a line that is no object", {"{\"a\":1}\n[1,2]\n{\"c\":3}\n"}, {Json{{"a", 1}}}, true},
      {"a line that is no JSON", {"{\"a\":1}\nnonsense\n{\"c\":3}\n"}, {Json{{"a", 1}}}, true},
  };
  for (const auto& c : cases) {
    auto [near, far] = socket_pair();
    Heard heard;
    {
      LineLink link(std::move(near), heard.messages(), heard.ends());
      for (const auto& bytes : c.writes) {
        ASSERT_TRUE(write_all(far.get(), bytes)) << c.what;
        std::this_thread::sleep_for(20ms);
      }
      if (c.ends_by_itself) {
        EXPECT_TRUE(heard.end_heard_within(patience)) << c.what;
      } else {
        ASSERT_TRUE(heard.messages_within(c.messages.size(), patience)) << c.what;
        EXPECT_EQ(heard.end_count(), 0) << c.what;
        far.reset();
        EXPECT_TRUE(heard.end_heard_within(patience)) << c.what;
      }
    }
    EXPECT_EQ(heard.taken(), c.messages) << c.what;
    EXPECT_EQ(heard.end_count(), 1) << c.what;
  }
}

TEST(LineLink, ALineLongerThanAnyMessageEndsTheLink) {
  auto [near, far] = socket_pair();
  Heard heard;
  LineLink link(std::move(near), heard.messages(), heard.ends());
  // Written until the link refuses it, on a thread of the test's: a link that stopped reading without
  // closing its end would hold the writer there.
  std::promise<void> refused;
  std::thread writer([&] {
    const std::string chunk(1u << 20, 'x');
    std::size_t written = 0;
    if (write_all(far.get(), "{\"a\":\"")) {
      while (written <= 2 * LineLink::LONGEST_LINE && write_all(far.get(), chunk)) written += chunk.size();
    }
    refused.set_value();
  });
  EXPECT_TRUE(heard.end_heard_within(patience));
  const bool told = refused.get_future().wait_for(patience) == std::future_status::ready;
  EXPECT_TRUE(told) << "the far end was not told of the link's end";
  if (!told) ::shutdown(far.get(), SHUT_RDWR);
  writer.join();
  EXPECT_TRUE(heard.taken().empty());
  EXPECT_EQ(heard.end_count(), 1);
}

TEST(LineLink, EverythingSentReachesAFarEndThatReadsEvenWhenTheLinkIsLetGoAtOnce) {
  auto [near, far] = socket_pair();
  Heard sent_to;
  LineLink reader(std::move(far), sent_to.messages(), sent_to.ends());
  Heard unused;
  constexpr int count = 200;
  const std::string filler(16384, 'f');
  {
    LineLink link(std::move(near), unused.messages(), unused.ends());
    for (int n = 0; n < count; ++n) ASSERT_TRUE(link.send(Json{{"n", n}, {"filler", filler}}));
    // The last word before the link goes (a window told to exit) must not be lost with it.
    ASSERT_TRUE(link.send(Json{{"op", "exit"}}));
  }
  ASSERT_TRUE(sent_to.end_heard_within(patience));
  const auto messages = sent_to.taken();
  ASSERT_EQ(messages.size(), std::size_t{count + 1});
  for (int n = 0; n < count; ++n) EXPECT_EQ(messages[n].value("n", -1), n);
  EXPECT_EQ(messages.back(), (Json{{"op", "exit"}}));
}

TEST(LineLink, AFarEndThatReadsNothingNeverHoldsTheSenderUpAndIsTakenAsEndedOnce) {
  struct Case {
    const char* what;
    LineLink::Limits limits;
  };
  const Case cases[] = {
      {"nothing is read within the deadline", LineLink::Limits{.stall = 300ms}},
      {"what waits passes the bound", LineLink::Limits{.stall = 1h, .queued = 4u << 20}},
  };
  for (const auto& c : cases) {
    auto [near, far] = socket_pair();
    Heard heard;
    auto link = std::make_unique<LineLink>(std::move(near), heard.messages(), heard.ends(), c.limits);
    // Far more than the socket holds, sent on a thread of the test's: a send that waits for the far end
    // would hang there.
    const Json large{{"op", "event"}, {"script", std::string(256u << 10, 's')}};
    std::promise<void> sent;
    std::thread sender([&] {
      for (int n = 0; n < 64 && link->send(large); ++n) {
      }
      sent.set_value();
    });
    const bool returned = sent.get_future().wait_for(patience) == std::future_status::ready;
    EXPECT_TRUE(returned) << c.what << ": a send waited for a far end that reads nothing";
    // Lets a hung send go, so that the test ends.
    if (!returned) ::shutdown(far.get(), SHUT_RDWR);
    sender.join();
    EXPECT_TRUE(heard.end_heard_within(patience)) << c.what;
    EXPECT_FALSE(link->send(Json{{"op", "show"}})) << c.what;
    link.reset();
    EXPECT_EQ(heard.end_count(), 1) << c.what;
    EXPECT_TRUE(heard.taken().empty()) << c.what;
  }
}

// Whoever lets a link go knows of its end: a link let go with its far end alive (a window left
// running) does not report that end to its owner.
TEST(LineLink, ALinkLetGoWithItsFarEndAliveReportsNoEnd) {
  auto [near, far] = socket_pair();
  Heard owner;
  {
    LineLink link(std::move(near), owner.messages(), owner.ends());
    ASSERT_TRUE(link.send(Json{{"op", "exit"}}));
  }
  EXPECT_EQ(owner.end_count(), 0);
}

}  // namespace
}  // namespace kavesk
