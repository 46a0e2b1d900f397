#include "shell/page_delivery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kavesk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Json = nlohmann::json;

// A window whose page can end and load again, whose main thread runs its tasks when the test says so,
// and whose page takes an event's script only while its listeners are in place.
class Window {
 public:
  explicit Window(PageBridge::Start start)
      : listening_(start == PageBridge::Start::listening),
        delivery(
            [this](const std::string& script, std::function<void(bool)> done) {
              if (!alive_) return done(false);
              if (listening_) {
                taken.push_back(script);
              } else {
                lost.push_back(script);
              }
              done(true);
            },
            [this](std::function<void()> task) -> Status {
              std::lock_guard lock(mutex_);
              tasks_.push_back(std::move(task));
              return {};
            },
            start) {}

  void run_main_tasks() {
    for (;;) {
      std::vector<std::function<void()>> tasks;
      {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
      }
      if (tasks.empty()) return;
      for (auto& task : tasks) task();
    }
  }
  // The page's process dies; the window hears of it later.
  void page_dies() { alive_ = false; }
  // The window hears of the end and loads a page in its place: a script runs in it at once, before its
  // listeners are in place.
  void page_ended() {
    alive_ = true;
    listening_ = false;
    delivery.bridge().page_ended();
  }
  void new_page_listens() {
    alive_ = true;
    delivery.bridge().page_loading();
    listening_ = true;
    delivery.bridge().page_listening();
  }

  std::vector<std::string> taken;  // scripts a listening page ran
  std::vector<std::string> lost;   // scripts that ran in a page with no listeners yet

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;
  bool alive_ = true;
  bool listening_;

 public:
  PageDelivery delivery;
};

std::string script(std::string_view event, const Json& payload) {
  return PageBridge::event_script(event, payload);
}

TEST(PageDelivery, AnEventReachesThePageOnTheMainThread) {
  Window window(PageBridge::Start::listening);
  window.delivery.bridge().emit("update:progress", 3);
  EXPECT_THAT(window.taken, IsEmpty());
  window.run_main_tasks();
  EXPECT_THAT(window.taken, ElementsAre(script("update:progress", 3)));
}

TEST(PageDelivery, EventsOnTheirWayToAPageThatEndedReachTheNextOnceItListens) {
  struct Case {
    const char* name;
    bool died_before_its_turn;  // else the page ended with the event queued for it
  };
  for (const Case c : {Case{"the page died before its turn came", true},
                       Case{"the window heard of the end before its turn came", false}}) {
    Window window(PageBridge::Start::listening);
    window.delivery.bridge().emit("update:progress", 40);
    window.delivery.bridge().emit("work:ended", Json{{"work", "gameDownload"}});
    if (c.died_before_its_turn) {
      window.page_dies();
      window.run_main_tasks();
      window.page_ended();
    } else {
      window.page_ended();
      window.run_main_tasks();
    }
    window.delivery.bridge().emit("update:progress", 41);
    window.run_main_tasks();
    EXPECT_THAT(window.taken, IsEmpty()) << c.name;
    window.new_page_listens();
    window.run_main_tasks();
    EXPECT_THAT(window.taken, ElementsAre(script("work:ended", Json{{"work", "gameDownload"}}),
                                          script("update:progress", 41)))
        << c.name;
    EXPECT_THAT(window.lost, IsEmpty()) << c.name;
  }
}

// The window hears of the end and the page in its place listens before the main thread comes to an
// event handed out for the page that ended: it comes back after a newer one of its kind has gone out
// to the new page, and the new page must not take the older state last.
TEST(PageDelivery, AnEventOfAPageThatEndedNeverReachesTheNextAfterANewerOneOfItsKind) {
  Window window(PageBridge::Start::listening);
  window.delivery.bridge().emit("update:progress", 40);
  window.page_ended();
  window.delivery.bridge().emit("update:progress", 41);
  window.new_page_listens();
  window.run_main_tasks();
  EXPECT_THAT(window.taken, ElementsAre(script("update:progress", 41)));
  EXPECT_THAT(window.lost, IsEmpty());
}

// Work sends its events from its own threads while the page ends and comes back again and again: none
// of them runs in a page before its listeners are in place, of each kind none arrives after a newer
// one, and the latest of each arrives.
TEST(PageDelivery, NoEventSentWhileThePageEndsIsHandedToThePageBeforeItListens) {
  Window window(PageBridge::Start::listening);
  constexpr int threads = 4;
  constexpr int kinds = 8;     // of each thread's own
  constexpr int sent = 10000;  // by each thread
  std::atomic<int> working{threads};
  std::vector<std::jthread> work;
  for (int t = 0; t < threads; ++t) {
    work.emplace_back([&, t] {
      for (int n = 0; n < sent; ++n)
        window.delivery.bridge().emit("e" + std::to_string(t * kinds + n % kinds), n);
      --working;
    });
  }
  while (working > 0) {
    window.page_ended();
    window.run_main_tasks();
    window.new_page_listens();
    window.run_main_tasks();
  }
  work.clear();
  window.run_main_tasks();
  EXPECT_THAT(window.lost, IsEmpty());
  std::map<std::string, int> last;
  for (const auto& text : window.taken) {
    const auto open = text.find('(') + 1;
    const Json args = Json::parse("[" + text.substr(open, text.rfind(')') - open) + "]");
    const std::string kind = args[0];
    const int n = args[1];
    if (const auto seen = last.find(kind); seen != last.end()) {
      EXPECT_GT(n, seen->second) << kind;
    }
    last[kind] = n;
  }
  // The latest of each kind arrived.
  for (int k = 0; k < threads * kinds; ++k)
    EXPECT_EQ(last["e" + std::to_string(k)], sent - kinds + k % kinds) << k;
}

}  // namespace
}  // namespace kavesk
