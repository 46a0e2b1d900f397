#include "shell/page_bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kavesk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Json = nlohmann::json;

// A page that records what reaches it, and a main thread whose tasks run when the test says so.
class BridgeFixture {
 public:
  explicit BridgeFixture(PageBridge::Start start)
      : bridge(
            [this](const PageBridge::Sent& sent) {
              std::lock_guard lock(mutex);
              delivered.push_back(sent.event + " " + sent.payload.dump());
              sent_in_order.push_back(sent);
            },
            [this](std::function<void()> task) -> Status {
              std::lock_guard lock(mutex);
              main_tasks.push_back(std::move(task));
              return {};
            },
            start) {}

  void run_main_tasks() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex);
      tasks.swap(main_tasks);
    }
    for (auto& task : tasks) task();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return delivered;
  }

  std::mutex mutex;
  std::vector<std::string> delivered;
  std::vector<PageBridge::Sent> sent_in_order;
  std::vector<std::function<void()>> main_tasks;
  PageBridge bridge;
};

TEST(PageBridgeEvents, HeldUntilThePageListensThenDeliveredInOrder) {
  BridgeFixture page(PageBridge::Start::holding);
  page.bridge.emit("update:available", Json{{"version", "2.2.0"}});
  page.bridge.emit("update:progress", 12);
  EXPECT_THAT(page.seen(), IsEmpty());
  EXPECT_FALSE(page.bridge.listening());

  page.bridge.page_listening();
  page.bridge.emit("update:progress", 13);
  // A second word from the page delivers nothing twice.
  page.bridge.page_listening();
  EXPECT_THAT(page.seen(), ElementsAre(R"(update:available {"version":"2.2.0"})", "update:progress 12",
                                       "update:progress 13"));
}

TEST(PageBridgeEvents, APageLoadingAnewHoldsAgainUntilItListens) {
  BridgeFixture page(PageBridge::Start::listening);
  page.bridge.emit("launch:status", 1);
  page.bridge.page_loading();
  page.bridge.emit("launch:status", 2);
  EXPECT_THAT(page.seen(), ElementsAre("launch:status 1"));
  page.bridge.page_listening();
  EXPECT_THAT(page.seen(), ElementsAre("launch:status 1", "launch:status 2"));
}

TEST(PageBridgeEvents, NoneIsLostWhenThreadsSendWhileThePageStartsListening) {
  BridgeFixture page(PageBridge::Start::holding);
  constexpr int per_thread = 200;
  std::vector<std::jthread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&page, t] {
      // Each event is a kind of its own: held events of one kind stand for one another.
      for (int i = 0; i < per_thread; ++i) {
        const int n = t * per_thread + i;
        page.bridge.emit("e" + std::to_string(n), n);
      }
    });
  }
  page.bridge.page_listening();
  senders.clear();
  const auto seen = page.seen();
  ASSERT_EQ(seen.size(), 4u * per_thread);
  // Each thread's events keep their own order.
  for (int t = 0; t < 4; ++t) {
    int last = -1;
    for (const auto& line : seen) {
      const int n = std::stoi(line.substr(line.find(' ') + 1));
      if (n / per_thread != t) continue;
      EXPECT_GT(n, last);
      last = n;
    }
  }
}

TEST(PageBridgeEvents, WhatIsHeldKeepsTheLatestOfEachKindInTheOrderItLastHappened) {
  BridgeFixture page(PageBridge::Start::holding);
  // A page gone for long while a download runs: thousands of percents, a few state changes.
  for (int n = 0; n <= 5000; ++n) page.bridge.emit("game:download:progress", Json{{"downloaded", n}});
  page.bridge.emit("update:available", Json{{"version", "2.2.0"}});
  page.bridge.emit("update:progress", 40);
  page.bridge.emit("update:error", nullptr);
  page.bridge.emit("update:available", Json{{"version", "2.2.1"}});
  page.bridge.emit("update:progress", 5);
  page.bridge.emit("work:ended", Json{{"id", 7}, {"work", "clientInstall"}});
  page.bridge.emit("work:ended", Json{{"id", 8}, {"work", "launch"}});
  page.bridge.emit("launch:status", Json{{"message", "a"}});
  page.bridge.emit("launch:status", Json{{"message", "b"}});

  page.bridge.page_listening();
  EXPECT_THAT(page.seen(),
              ElementsAre(R"(game:download:progress {"downloaded":5000})", "update:error null",
                          R"(update:available {"version":"2.2.1"})", "update:progress 5",
                          R"(work:ended {"id":7,"work":"clientInstall"})",
                          R"(work:ended {"id":8,"work":"launch"})", R"(launch:status {"message":"b"})"));
}

struct Answered {
  std::string name;
  InvokeResult result;
};

TEST(PageBridgeCalls, ACallThatCannotBeReadIsAnsweredWithAnError) {
  BridgeFixture page(PageBridge::Start::listening);
  int invoked = 0;
  page.bridge.set_invoke_handler([&](const std::string&, const Json&, auto) { ++invoked; });
  for (const Json& call : {Json(nullptr), Json("app_get_state"), Json::object(), Json{{"cmd", 5}},
                           Json{{"args", Json::object()}}}) {
    std::vector<Answered> answers;
    page.bridge.receive_call(call, [&](const std::string& name, const InvokeResult& r) {
      answers.push_back({name, r});
    });
    ASSERT_EQ(answers.size(), 1u) << call.dump();
    EXPECT_EQ(answers[0].result, std::unexpected(std::string("a call needs a command name"))) << call.dump();
  }
  EXPECT_EQ(invoked, 0);
  EXPECT_EQ(page.bridge.waiting_calls(), 0u);
}

TEST(PageBridgeCalls, ACallAsTextIsReadStrictly) {
  struct Case {
    std::string text;
    std::string invoked;  // the command the handler saw with its arguments, or empty
  };
  const Case cases[] = {
      {R"({"cmd":"game_use","args":{"dir":"/games"}})", R"(game_use {"dir":"/games"})"},
      {R"({"cmd":"app_get_state"})", "app_get_state {}"},
      {"", ""},
      {"not json", ""},
      {R"(["app_get_state"])", ""},
      // A key given twice is refused rather than read as the last one.
      {R"({"cmd":"app_get_state","cmd":"auth_logout"})", ""},
      {std::string(2000, '[') + std::string(2000, ']'), ""},
  };
  for (const auto& c : cases) {
    BridgeFixture page(PageBridge::Start::listening);
    std::string invoked;
    page.bridge.set_invoke_handler([&](const std::string& name, const Json& args, auto respond) {
      invoked = name + " " + args.dump();
      respond(Json(nullptr));
    });
    std::vector<Answered> answers;
    page.bridge.receive_call_text(c.text, [&](const std::string& name, const InvokeResult& r) {
      answers.push_back({name, r});
    });
    page.run_main_tasks();
    EXPECT_EQ(invoked, c.invoked) << c.text.substr(0, 80);
    ASSERT_EQ(answers.size(), 1u) << c.text.substr(0, 80);
    if (c.invoked.empty()) {
      EXPECT_EQ(answers[0].result, std::unexpected(std::string("a call needs a command name")));
    } else {
      EXPECT_EQ(answers[0].result, InvokeResult(Json(nullptr)));
    }
  }
}

TEST(PageBridgeText, RepliesAndEventsReachThePageAsCompactJson) {
  EXPECT_EQ(PageBridge::reply_text(Json{{"ok", true}, {"dir", "/игры"}}), R"({"dir":"/игры","ok":true})");
  // Text that is not UTF-8 (a path read from the disk) is replaced rather than failing the reply.
  EXPECT_EQ(PageBridge::reply_text(Json("a\xff"
                                        "b")),
            "\"a\xEF\xBF\xBD"
            "b\"");
  EXPECT_EQ(PageBridge::event_script("update:progress", 12),
            "window.__KAVESK__&&window.__KAVESK__.__emit(\"update:progress\",12);");
  EXPECT_EQ(PageBridge::event_script("launch:status", Json{{"message", "a\xff"}, {"percent", nullptr}}),
            "window.__KAVESK__&&window.__KAVESK__.__emit(\"launch:status\","
            "{\"message\":\"a\xEF\xBF\xBD\",\"percent\":null});");
}

TEST(PageBridgeCalls, WithoutAHandlerTheCommandIsNotFound) {
  BridgeFixture page(PageBridge::Start::listening);
  std::vector<Answered> answers;
  page.bridge.receive_call(Json{{"cmd", "app_get_state"}},
                           [&](const std::string& name, const InvokeResult& r) {
                             answers.push_back({name, r});
                           });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].result, std::unexpected(std::string("Command app_get_state not found")));
}

TEST(PageBridgeCalls, AWorkersAnswerReachesThePageOnTheMainThreadOnce) {
  BridgeFixture page(PageBridge::Start::listening);
  std::function<void(InvokeResult)> respond;
  Json seen_args;
  page.bridge.set_invoke_handler([&](const std::string& name, const Json& args, auto r) {
    EXPECT_EQ(name, "game_detect");
    seen_args = args;
    respond = std::move(r);
  });
  std::vector<Answered> answers;
  page.bridge.receive_call(Json{{"cmd", "game_detect"}}, [&](const std::string& name, const InvokeResult& r) {
    answers.push_back({name, r});
  });
  EXPECT_EQ(seen_args, Json::object());
  EXPECT_EQ(page.bridge.waiting_calls(), 1u);

  std::jthread([&] { respond(Json{{"ok", true}}); }).join();
  EXPECT_THAT(answers, IsEmpty());  // not before the main thread runs it
  page.run_main_tasks();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].name, "game_detect");
  EXPECT_EQ(answers[0].result, InvokeResult(Json{{"ok", true}}));

  // A second answer to the same call goes nowhere.
  respond(std::unexpected(std::string("late")));
  page.run_main_tasks();
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_EQ(page.bridge.waiting_calls(), 0u);
}

TEST(PageBridgeCalls, CallsAbandonedWithThePageAreNeverAnswered) {
  BridgeFixture page(PageBridge::Start::listening);
  std::function<void(InvokeResult)> respond;
  page.bridge.set_invoke_handler([&](const std::string&, const Json& args, auto r) {
    EXPECT_EQ(args, (Json{{"dir", "/games"}}));
    respond = std::move(r);
  });
  int answered = 0;
  page.bridge.receive_call(Json{{"cmd", "game_use"}, {"args", {{"dir", "/games"}}}},
                           [&](const std::string&, const InvokeResult&) { ++answered; });
  page.bridge.abandon_calls();
  EXPECT_EQ(page.bridge.waiting_calls(), 0u);
  respond(Json(nullptr));
  page.run_main_tasks();
  EXPECT_EQ(answered, 0);
}

TEST(PageBridgePageEnds, ThePageLoadedAgainIsANewListenerAndGetsNoAnswerOwedToTheDeadOne) {
  BridgeFixture page(PageBridge::Start::holding);
  std::vector<std::function<void(InvokeResult)>> workers;
  page.bridge.set_invoke_handler(
      [&](const std::string&, const Json&, auto respond) { workers.push_back(std::move(respond)); });
  page.bridge.page_listening();
  page.bridge.emit("client:download-progress", 20);
  std::vector<std::string> dead_page, new_page;
  page.bridge.receive_call(Json{{"cmd", "redm_download"}},
                           [&](const std::string& name, const InvokeResult& r) {
                             dead_page.push_back(name + " " + (r ? r->dump() : r.error()));
                           });

  page.bridge.page_ended();
  EXPECT_EQ(page.bridge.waiting_calls(), 0u);
  // The work goes on while no page listens; its progress waits for the new page.
  page.bridge.emit("client:download-progress", 21);
  page.bridge.page_loading();
  page.bridge.receive_call(Json{{"cmd", "app_get_state"}},
                           [&](const std::string& name, const InvokeResult& r) {
                             new_page.push_back(name + " " + (r ? r->dump() : r.error()));
                           });
  // The dead page's call is answered after the new page has called: the answer must not take the new
  // call's place.
  ASSERT_EQ(workers.size(), 2u);
  workers[0](Json{{"ok", true}});
  page.run_main_tasks();
  EXPECT_THAT(new_page, IsEmpty());
  workers[1](Json{{"state", 1}});
  page.run_main_tasks();
  EXPECT_THAT(dead_page, IsEmpty());
  EXPECT_THAT(new_page, ElementsAre(R"(app_get_state {"state":1})"));

  EXPECT_THAT(page.seen(), ElementsAre("client:download-progress 20"));
  page.bridge.page_listening();
  page.bridge.emit("client:download-progress", 22);
  EXPECT_THAT(page.seen(), ElementsAre("client:download-progress 20", "client:download-progress 21",
                                       "client:download-progress 22"));
}

// Events on their way to a page that died come back to the bridge after newer ones were sent: they go
// to their place among the held ones, and none stands for a newer one of its kind.
TEST(PageBridgePageEnds, AnEventSentAgainNeverPassesANewerOne) {
  BridgeFixture page(PageBridge::Start::listening);
  page.bridge.emit("update:progress", 50);
  page.bridge.emit("game:download:progress", Json{{"downloaded", 1}});
  const std::vector<PageBridge::Sent> on_their_way = page.sent_in_order;
  page.bridge.page_ended();
  page.bridge.emit("update:ready", Json{{"version", "2.2.1"}});
  page.bridge.emit("game:download:progress", Json{{"downloaded", 2}});
  for (const auto& sent : on_their_way) page.bridge.resend(sent);

  page.bridge.page_listening();
  EXPECT_THAT(page.seen(), ElementsAre("update:progress 50", R"(game:download:progress {"downloaded":1})",
                                       "update:progress 50", R"(update:ready {"version":"2.2.1"})",
                                       R"(game:download:progress {"downloaded":2})"));
}

// An event on its way to a page that died can come back only after the page in its place listens and
// took a newer one of its kind: it is too old to go out then. One of another kind still goes.
TEST(PageBridgePageEnds, AnEventSentAgainAfterTheNextPageTookANewerOneOfItsKindIsDropped) {
  struct Case {
    const char* name;
    std::string event;
    Json old_payload;
    std::string newer_event;
    Json newer_payload;
    bool old_goes_out;
  };
  const Json download_end{{"id", 1}, {"work", "gameDownload"}};
  const Json later_download_end{{"id", 2}, {"work", "gameDownload"}};
  const Json install_end{{"id", 2}, {"work", "clientInstall"}};
  for (const Case& c : {
           Case{"a percent", "update:progress", 40, "update:progress", 41, false},
           Case{"an end of the same work", "work:ended", download_end, "work:ended", later_download_end,
                false},
           Case{"an end of other work", "work:ended", download_end, "work:ended", install_end, true},
           Case{"another event", "update:progress", 40, "update:ready", Json{{"version", "2.2.1"}}, true},
       }) {
    BridgeFixture page(PageBridge::Start::listening);
    page.bridge.emit(c.event, c.old_payload);
    const PageBridge::Sent on_its_way = page.sent_in_order.back();
    page.bridge.page_ended();
    page.bridge.emit(c.newer_event, c.newer_payload);
    page.bridge.page_listening();
    page.bridge.resend(on_its_way);

    std::vector<std::string> expected{c.event + " " + c.old_payload.dump(),
                                      c.newer_event + " " + c.newer_payload.dump()};
    if (c.old_goes_out) expected.push_back(c.event + " " + c.old_payload.dump());
    EXPECT_EQ(page.seen(), expected) << c.name;
  }
}

// The page listening now could not take them (it is gone, its end not yet heard): they wait for the
// page in its place under the rule of the held events.
TEST(PageBridgePageEnds, WhatAPageCouldNotTakeWaitsForTheNextPageAsHeldEventsDo) {
  BridgeFixture page(PageBridge::Start::listening);
  page.bridge.emit("update:progress", 10);
  page.bridge.emit("update:progress", 11);
  page.bridge.emit("update:ready", Json{{"version", "2.2.1"}});
  const std::vector<PageBridge::Sent> failed = page.sent_in_order;
  // Their failures come back in any order.
  page.bridge.hold_for_next_page(failed[2]);
  page.bridge.hold_for_next_page(failed[1]);
  page.bridge.hold_for_next_page(failed[0]);
  page.bridge.page_ended();
  page.bridge.page_loading();
  page.bridge.page_listening();
  EXPECT_THAT(page.seen(),
              ElementsAre("update:progress 10", "update:progress 11", R"(update:ready {"version":"2.2.1"})",
                          "update:progress 11", R"(update:ready {"version":"2.2.1"})"));
}

TEST(PageBridgeEvents, WhatIsHeldIsBoundedKeepingTheNewest) {
  BridgeFixture page(PageBridge::Start::holding);
  // A sender that makes up a name for each event.
  for (int n = 0; n < 1500; ++n) page.bridge.emit("e" + std::to_string(n), n);
  page.bridge.page_listening();
  const auto seen = page.seen();
  ASSERT_EQ(seen.size(), 1024u);
  EXPECT_EQ(seen.front(), "e476 476");
  EXPECT_EQ(seen.back(), "e1499 1499");
}

}  // namespace
}  // namespace kavesk
