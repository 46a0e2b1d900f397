#include "shell/remote/remote_shell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/eventually.hpp"
#include "support/patience.hpp"

namespace kavesk {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

const auto patience = test::patience();

// The window's end of the socket, played by the test: what the work sends it is queued for the test to
// take, and it says what a window's relay says.
class FakeWindow {
 public:
  explicit FakeWindow(UniqueFd link)
      : link_(
            std::move(link),
            [this](Json message) {
              // A window's relay answers the work's ping as long as it runs.
              if (message.value("op", "") == "ping" && answers_pings) {
                (void)link_.send(Json{{"op", "reply"}, {"id", message["id"]}});
                return;
              }
              std::lock_guard lock(mutex_);
              received_.push_back(std::move(message));
              arrived_.notify_all();
            },
            [] {}) {}

  // Off: the window is stopped (or hangs) and answers nothing.
  std::atomic<bool> answers_pings{true};

  void send(const Json& message) { ASSERT_TRUE(link_.send(message)); }
  // Returns once the work has handled what this window said before.
  void sync() {
    send(Json{{"op", "call"}, {"id", 999999}, {"call", {{"cmd", "echo"}}}});
    (void)next("answer");
  }
  // Comes up as a window does: its first word, its page listening, and (its page drawn) in its place.
  void up() {
    speaks();
    send(Json{{"op", "in_place"}});
    sync();
  }
  // Comes up but is not in its place yet: its page has not drawn there.
  void speaks() {
    send(Json{{"op", "hello"}, {"visible", true}, {"tray", false}});
    send(Json{{"op", "page"}, {"state", "listening"}});
    sync();
  }
  // The first message of the op not taken yet (others stay for later); fails the test when none comes.
  Json next(const std::string& op) {
    std::unique_lock lock(mutex_);
    Json found;
    const bool came = arrived_.wait_for(lock, patience, [&] {
      const auto it = std::ranges::find_if(received_, [&](const Json& m) { return m.value("op", "") == op; });
      if (it == received_.end()) return false;
      found = std::move(*it);
      received_.erase(it);
      return true;
    });
    EXPECT_TRUE(came) << "no " << op << " came";
    return found;
  }
  // The event an "event" message runs in the page, read back from its script.
  static std::string event_in(const Json& message) {
    const std::string script = message.value("script", "");
    const auto open = script.find("(\"");
    return open == std::string::npos ? script
                                     : script.substr(open + 2, script.find('"', open + 2) - open - 2);
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Json> received_;
  LineLink link_;
};

// The work's shell on a main thread of its own, with windows the test plays: each window started is
// one socket pair, its far end handed to the test.
class Work {
 public:
  // `first_window_reads`: false makes the first window one that reads nothing of what the work sends
  // (stopped, wedged), its end of the socket left to the test (silent_window).
  explicit Work(
      std::function<WindowLostAnswer()> ask = [] { return WindowLostAnswer::quit; },
      WindowDeadlines deadlines = {}, std::function<bool()> nothing_to_lose = nullptr,
      bool first_window_reads = true)
      : Work(std::function<WindowLostAnswer(std::stop_token)>([ask](std::stop_token) { return ask(); }),
             deadlines, std::move(nothing_to_lose), first_window_reads) {}
  // The box as the test plays it, told when the work ends it (its question went to another screen).
  explicit Work(std::function<WindowLostAnswer(std::stop_token)> ask, WindowDeadlines deadlines = {},
                std::function<bool()> nothing_to_lose = nullptr, bool first_window_reads = true)
      : ask_(std::move(ask)), first_window_reads_(first_window_reads) {
    std::promise<RemoteShell*> made;
    auto shell = made.get_future();
    main_ = std::thread([this, &made, deadlines, nothing_to_lose = std::move(nothing_to_lose)] {
      RemoteShell own(
          [this](WindowPlace place, const DisplayEnv& display) -> Result<WindowProcess> {
            int ends[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return fail("socketpair");
            std::lock_guard lock(mutex_);
            displays_.push_back(display);
            const auto x = display.find("DISPLAY");
            if (no_display || (x != display.end() && x->second && dead_screens_.contains(*x->second))) {
              // The window's process ends before a word, as one does that cannot open its display: it
              // says only that.
              const std::string unshown =
                  Json{{"op", "unshown"},
                       {"error", "не удалось подключиться к экрану " + screen_name(display)}}
                      .dump() +
                  "\n";
              (void)!::write(ends[1], unshown.data(), unshown.size());
              ::close(ends[1]);
              windows_.push_back(nullptr);
            } else if (windows_.empty() && !first_window_reads_) {
              silent_ = UniqueFd(ends[1]);
              windows_.push_back(nullptr);
            } else {
              windows_.push_back(std::make_unique<FakeWindow>(UniqueFd(ends[1])));
            }
            places_.push_back(place);
            start_times_.push_back(std::chrono::steady_clock::now());
            const std::size_t n = windows_.size();
            started_.notify_all();
            return WindowProcess{UniqueFd(ends[0]), [this, n](std::chrono::steady_clock::duration wait) {
                                   std::lock_guard lock(mutex_);
                                   let_go_.emplace_back(n, wait);
                                   // Made to end at once: a stopped window's process dies, and its
                                   // end of the socket with it.
                                   if (n == 1 && silent_ && wait == wait.zero())
                                     ::shutdown(silent_.get(), SHUT_RDWR);
                                 }};
          },
          [this](const DisplayEnv& display, std::stop_token stop) {
            {
              std::lock_guard lock(mutex_);
              box_displays_.push_back(display);
              // No server behind its screen: the box cannot be shown there, and ends at once.
              const auto x = display.find("DISPLAY");
              if (x != display.end() && x->second && dead_screens_.contains(*x->second))
                return WindowLostAnswer::none;
            }
            ++asked;
            return ask_(std::move(stop));
          },
          deadlines);
      if (nothing_to_lose) own.set_idle_check(nothing_to_lose);
      own.set_invoke_handler([](const std::string& name, const Json& args, auto respond) {
        if (name == "echo") return respond(args);
        respond(std::unexpected(std::string("no ") + name));
      });
      own.set_page_end_handler([this] { ++page_ends; });
      own.set_window_event_handler([this](WindowEvent event) {
        return event == WindowEvent::close_requested && keep_open_on_close.load();
      });
      shell_ = &own;
      made.set_value(&own);
      code_.set_value(own.run());
      std::lock_guard lock(mutex_);
      shell_ = nullptr;
    });
    shell.wait();
  }
  ~Work() {
    {
      std::lock_guard lock(mutex_);
      if (shell_ != nullptr) shell_->exit(0);
    }
    main_.join();
  }

  RemoteShell& shell() { return *shell_; }
  // The window started as the n-th (from 1), once it is. A window that did not come, or is gone, fails
  // the test there (through an exception the test's runner reports), never the test program.
  FakeWindow& window(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!started_.wait_for(lock, patience, [&] { return windows_.size() >= n; }))
      throw std::runtime_error("no window " + std::to_string(n) + " came");
    if (windows_.at(n - 1) == nullptr) throw std::runtime_error("window " + std::to_string(n) + " is gone");
    return *windows_.at(n - 1);
  }
  // The display the n-th window was started on.
  DisplayEnv display_of(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!started_.wait_for(lock, patience, [&] { return displays_.size() >= n; }))
      throw std::runtime_error("no window " + std::to_string(n) + " came");
    return displays_.at(n - 1);
  }
  std::vector<DisplayEnv> box_displays() {
    std::lock_guard lock(mutex_);
    return box_displays_;
  }
  // Windows are started from now on as where no display can be opened: each ends before a word.
  std::atomic<bool> no_display{false};
  // The same for the windows started on this X display only: no server is behind it.
  void no_server_on(const std::string& x) {
    std::lock_guard lock(mutex_);
    dead_screens_.insert(x);
  }
  int silent_window() { return silent_.get(); }
  std::size_t windows_started() {
    std::lock_guard lock(mutex_);
    return windows_.size();
  }
  // When the n-th window was started.
  std::chrono::steady_clock::time_point started_at(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!started_.wait_for(lock, patience, [&] { return start_times_.size() >= n; }))
      throw std::runtime_error("no window " + std::to_string(n) + " came");
    return start_times_.at(n - 1);
  }
  // How long the n-th window's process was given to end when the work let it go; none while it was
  // not let go.
  std::optional<std::chrono::steady_clock::duration> let_go_wait(std::size_t n) {
    std::lock_guard lock(mutex_);
    for (const auto& [window, wait] : let_go_)
      if (window == n) return wait;
    return std::nullopt;
  }
  // Where the n-th window was started to go.
  WindowPlace place_of(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!started_.wait_for(lock, patience, [&] { return places_.size() >= n; }))
      throw std::runtime_error("no window " + std::to_string(n) + " came");
    return places_.at(n - 1);
  }
  // The n-th window's process ends with no word (a crash): the work's end of it reads the end.
  void window_dies(std::size_t n) {
    (void)window(n);
    std::unique_ptr<FakeWindow> gone;
    {
      std::lock_guard lock(mutex_);
      gone = std::move(windows_.at(n - 1));
    }
  }
  std::optional<int> code_within(std::chrono::milliseconds wait) {
    auto code = code_future_;
    if (code.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return code.get();
  }
  // Runs on the work's main thread and waits for it.
  void on_main(std::function<void()> task) {
    std::promise<void> done;
    ASSERT_TRUE(shell_->post_to_main([&] {
      task();
      done.set_value();
    }));
    ASSERT_EQ(done.get_future().wait_for(patience), std::future_status::ready);
  }

  std::atomic<int> asked{0};
  std::atomic<int> page_ends{0};
  std::atomic<bool> keep_open_on_close{false};

 private:
  std::function<WindowLostAnswer(std::stop_token)> ask_;
  const bool first_window_reads_;
  UniqueFd silent_;
  std::mutex mutex_;
  std::condition_variable started_;
  std::vector<std::unique_ptr<FakeWindow>> windows_;
  std::vector<WindowPlace> places_;
  std::vector<DisplayEnv> displays_;
  std::vector<DisplayEnv> box_displays_;
  std::set<std::string> dead_screens_;
  std::vector<std::chrono::steady_clock::time_point> start_times_;
  std::vector<std::pair<std::size_t, std::chrono::steady_clock::duration>> let_go_;
  std::promise<int> code_;
  std::shared_future<int> code_future_ = code_.get_future().share();
  RemoteShell* shell_ = nullptr;
  std::thread main_;
};

TEST(RemoteShell, AWindowsCallIsAnsweredUnderItsOwnId) {
  struct Case {
    Json call;
    Json answer;
  };
  const Case cases[] = {
      {Json{{"cmd", "echo"}, {"args", {{"a", 1}}}}, Json{{"op", "answer"}, {"id", 7}, {"value", {{"a", 1}}}}},
      {Json{{"cmd", "other"}}, Json{{"op", "answer"}, {"id", 7}, {"error", "no other"}}},
      {Json{{"args", {}}}, Json{{"op", "answer"}, {"id", 7}, {"error", "a call needs a command name"}}},
  };
  for (const auto& c : cases) {
    Work work;
    auto& window = work.window(1);
    window.up();
    window.send(Json{{"op", "call"}, {"id", 7}, {"call", c.call}});
    EXPECT_EQ(window.next("answer"), c.answer) << c.call;
  }
}

TEST(RemoteShell, EventsOnTheirWayToAWindowThatDiesReachTheNextWindowInOrder) {
  Work work;
  auto& first = work.window(1);
  first.up();
  work.shell().emit("first", Json{{"n", 1}});
  // It reaches the window, which dies before it has run it.
  EXPECT_EQ(FakeWindow::event_in(first.next("event")), "first");
  work.window_dies(1);
  auto& second = work.window(2);
  EXPECT_EQ(work.page_ends.load(), 1);
  work.shell().emit("second", Json{{"n", 2}});
  second.up();
  EXPECT_EQ(FakeWindow::event_in(second.next("event")), "first");
  EXPECT_EQ(FakeWindow::event_in(second.next("event")), "second");
}

TEST(RemoteShell, EventsWaitUntilTheWindowsPageListens) {
  Work work;
  work.shell().emit("early", Json(1));
  auto& window = work.window(1);
  window.send(Json{{"op", "hello"}});
  window.send(Json{{"op", "page"}, {"state", "loading"}});
  window.send(Json{{"op", "page"}, {"state", "listening"}});
  const Json event = window.next("event");
  EXPECT_EQ(FakeWindow::event_in(event), "early");
  // Taken: nothing comes again for it.
  window.send(Json{{"op", "reply"}, {"id", event["id"]}, {"ran", true}});
  work.shell().emit("later", Json(2));
  EXPECT_EQ(FakeWindow::event_in(window.next("event")), "later");
}

TEST(RemoteShell, WindowActionsGoToTheWindow) {
  struct Case {
    std::function<void(RemoteShell&)> action;
    Json sent;
  };
  const Case cases[] = {
      {[](RemoteShell& s) { s.show_main_window(); }, Json{{"op", "show"}}},
      {[](RemoteShell& s) { s.minimize_main_window(); }, Json{{"op", "minimize"}}},
      {[](RemoteShell& s) { s.close_main_window(); }, Json{{"op", "close"}}},
      {[](RemoteShell& s) { s.minimize_to_tray(); }, Json{{"op", "to_tray"}}},
      {[](RemoteShell& s) { s.hide_tray_icon(); }, Json{{"op", "hide_tray"}}},
      {[](RemoteShell& s) { s.close_child_view("v"); }, Json{{"op", "close_view"}, {"label", "v"}}},
  };
  for (const auto& c : cases) {
    Work work;
    auto& window = work.window(1);
    window.up();
    c.action(work.shell());
    EXPECT_EQ(window.next(c.sent["op"].get<std::string>()), c.sent);
  }
}

TEST(RemoteShell, TheWindowsStateAnswersTheWorksQuestions) {
  Work work;
  auto& window = work.window(1);
  window.send(Json{{"op", "hello"}, {"visible", false}, {"tray", true}});
  window.send(Json{{"op", "window"}, {"event", "focused"}, {"visible", true}, {"tray", true}});
  window.sync();
  EXPECT_TRUE(work.shell().has_main_window());
  EXPECT_TRUE(work.shell().main_window_visible());
  EXPECT_TRUE(work.shell().has_tray_icon());
}

Json place_said(WindowPlace place) {
  return Json{{"op", "place"},
              {"place", place_name(place)},
              {"visible", place != WindowPlace::tray},
              {"tray", place == WindowPlace::tray}};
}

TEST(RemoteShell, AWindowStartedInPlaceOfOneThatDiedGoesWhereThatOneWas) {
  struct Case {
    const char* what;
    std::function<void(RemoteShell&, FakeWindow&)> before_the_end;
    WindowPlace place;
  };
  const Case cases[] = {
      {"left on the screen", [](RemoteShell&, FakeWindow&) {}, WindowPlace::screen},
      {"said it was minimised",
       [](RemoteShell&, FakeWindow& w) { w.send(place_said(WindowPlace::minimized)); },
       WindowPlace::minimized},
      {"said it was in the tray", [](RemoteShell&, FakeWindow& w) { w.send(place_said(WindowPlace::tray)); },
       WindowPlace::tray},
      {"came back from the tray",
       [](RemoteShell&, FakeWindow& w) {
         w.send(place_said(WindowPlace::tray));
         w.send(place_said(WindowPlace::screen));
       },
       WindowPlace::screen},
      {"sent to the tray, ended before it went",
       [](RemoteShell& s, FakeWindow& w) {
         s.minimize_to_tray();
         (void)w.next("to_tray");
       },
       WindowPlace::tray},
      {"minimised by the work, ended before it went",
       [](RemoteShell& s, FakeWindow& w) {
         s.minimize_main_window();
         (void)w.next("minimize");
       },
       WindowPlace::minimized},
      {"shown from the tray by a second start, ended before it came",
       [](RemoteShell& s, FakeWindow& w) {
         w.send(place_said(WindowPlace::tray));
         w.sync();
         s.show_main_window();
         (void)w.next("show");
       },
       WindowPlace::screen},
      {"a place it cannot be",
       [](RemoteShell&, FakeWindow& w) {
         w.send(Json{{"op", "place"}, {"place", "moon"}});
       },
       WindowPlace::screen},
  };
  for (const auto& c : cases) {
    Work work;
    auto& first = work.window(1);
    first.up();
    EXPECT_EQ(work.place_of(1), WindowPlace::screen) << c.what;
    c.before_the_end(work.shell(), first);
    first.sync();
    work.window_dies(1);
    EXPECT_EQ(work.place_of(2), c.place) << c.what;
    // The window in its place ends as well before it has said anything: the next goes there too.
    work.window(2).up();
    work.window_dies(2);
    EXPECT_EQ(work.place_of(3), c.place) << c.what;
  }
}

TEST(RemoteShell, TheWindowsPlaceAnswersTheWorksQuestions) {
  Work work;
  auto& window = work.window(1);
  window.up();
  window.send(place_said(WindowPlace::tray));
  window.sync();
  EXPECT_FALSE(work.shell().main_window_visible());
  EXPECT_TRUE(work.shell().has_tray_icon());
  // The tray's menu shows the window in the window's own process: the work hears where it went.
  window.send(place_said(WindowPlace::screen));
  window.sync();
  EXPECT_TRUE(work.shell().main_window_visible());
}

TEST(RemoteShell, AWindowThePlayerAsksForAgainComesUpOnTheScreen) {
  Work work([] { return WindowLostAnswer::try_again; });
  for (std::size_t n = 1; n <= 3; ++n) {
    work.window(n).up();
    work.window(n).send(place_said(WindowPlace::tray));
    work.window(n).sync();
    work.window_dies(n);
  }
  EXPECT_EQ(work.place_of(3), WindowPlace::tray);
  EXPECT_EQ(work.place_of(4), WindowPlace::screen);
}

TEST(RemoteShell, ADialogAskedOnTheMainThreadLetsEventsGoOnUntilItIsAnswered) {
  Work work;
  auto& window = work.window(1);
  window.up();
  std::promise<std::optional<std::filesystem::path>> picked;
  ASSERT_TRUE(work.shell().post_to_main([&] { picked.set_value(work.shell().pick_folder("Куда?")); }));
  const Json dialog = window.next("dialog");
  EXPECT_EQ(dialog.value("title", ""), "Куда?");
  EXPECT_EQ(dialog.value("kind", ""), "folder");
  work.shell().emit("meanwhile", Json(1));
  EXPECT_EQ(FakeWindow::event_in(window.next("event")), "meanwhile");
  window.send(Json{{"op", "reply"}, {"id", dialog["id"]}, {"value", "/chosen"}});
  auto answer = picked.get_future();
  ASSERT_EQ(answer.wait_for(patience), std::future_status::ready);
  EXPECT_EQ(answer.get(), std::filesystem::path("/chosen"));
}

TEST(RemoteShell, WhatWaitsOnAWindowEndsUnansweredWithIt) {
  Work work;
  auto& window = work.window(1);
  window.up();
  std::promise<std::optional<std::filesystem::path>> picked;
  std::promise<Status> added;
  std::thread worker([&] {
    picked.set_value(work.shell().pick_file("Файл", {FileFilter{"RDR2.exe", {"RDR2.exe"}}}));
  });
  (void)window.next("dialog");
  std::thread viewer([&] {
    added.set_value(work.shell().add_child_view("v", {1, 2, 3, 4}, "https://x/", nullptr));
  });
  (void)window.next("add_view");
  work.window_dies(1);
  auto file = picked.get_future();
  auto view = added.get_future();
  ASSERT_EQ(file.wait_for(patience), std::future_status::ready);
  ASSERT_EQ(view.wait_for(patience), std::future_status::ready);
  EXPECT_EQ(file.get(), std::nullopt);
  EXPECT_FALSE(view.get().has_value());
  worker.join();
  viewer.join();
  EXPECT_TRUE(work.shell().child_view_labels().empty());
}

TEST(RemoteShell, AChildViewsNavigationIsDecidedByItsHandler) {
  Work work;
  auto& window = work.window(1);
  window.up();
  std::thread viewer([&] {
    const auto added = work.shell().add_child_view(
        "captcha", {0, 0, 10, 10}, "https://x/",
        [](const std::string& url, bool by_player) { return by_player && url == "https://x/ok"; });
    EXPECT_TRUE(added.has_value());
  });
  const Json add = window.next("add_view");
  EXPECT_EQ(add["rect"], (Json{{"x", 0.0}, {"y", 0.0}, {"width", 10.0}, {"height", 10.0}}));
  window.send(Json{{"op", "reply"}, {"id", add["id"]}});
  viewer.join();
  EXPECT_EQ(work.shell().child_view_labels(), std::vector<std::string>{"captcha"});
  struct Case {
    std::string url;
    bool by_player;
    bool allowed;
  };
  int id = 100;
  for (const Case& c : {Case{"https://x/ok", true, true}, Case{"https://x/ok", false, false},
                        Case{"https://x/no", true, false}}) {
    window.send(Json{
        {"op", "navigate"}, {"id", ++id}, {"label", "captcha"}, {"url", c.url}, {"by_player", c.by_player}});
    EXPECT_EQ(window.next("reply"), (Json{{"op", "reply"}, {"id", id}, {"value", c.allowed}})) << c.url;
  }
  // The page that showed it ended: so did the view, and its handler.
  window.send(Json{{"op", "page_ended"}, {"id", ++id}});
  EXPECT_EQ(window.next("reply")["value"], true);
  work.on_main([] {});
  EXPECT_TRUE(work.shell().child_view_labels().empty());
  EXPECT_EQ(work.page_ends.load(), 1);
}

// Adds a child view the window shows at once; its navigations go to `handler`.
void add_view(Work& work, FakeWindow& window, const std::string& label, NavigationHandler handler) {
  std::thread viewer([&] {
    EXPECT_TRUE(
        work.shell().add_child_view(label, {0, 0, 10, 10}, "https://x/", std::move(handler)).has_value());
  });
  window.send(Json{{"op", "reply"}, {"id", window.next("add_view")["id"]}});
  viewer.join();
}

TEST(RemoteShell, ANavigationHandlerThatWaitsHoldsUpNothingElseTheWindowSays) {
  Work work;
  auto& window = work.window(1);
  window.up();
  // The captcha's handler waits for the player's browser to be started.
  std::promise<void> release;
  const auto released = release.get_future().share();
  std::atomic<int> closed_view_asked{0};
  add_view(work, window, "waits", [released](const std::string&, bool) {
    (void)released.wait_for(patience);
    return true;
  });
  add_view(work, window, "closes", [&](const std::string&, bool) {
    ++closed_view_asked;
    return true;
  });
  window.send(
      Json{{"op", "navigate"}, {"id", 101}, {"label", "waits"}, {"url", "https://x/a"}, {"by_player", true}});
  // Asked while the first waits, its view closed before its turn: its handler is not asked.
  window.send(Json{{"op", "navigate"}, {"id", 102}, {"label", "closes"}, {"url", "https://x/b"}});
  window.send(Json{{"op", "call"}, {"id", 7}, {"call", {{"cmd", "echo"}, {"args", 1}}}});
  EXPECT_EQ(window.next("answer"), (Json{{"op", "answer"}, {"id", 7}, {"value", 1}}));
  work.shell().close_child_view("closes");
  release.set_value();
  EXPECT_EQ(window.next("reply"), (Json{{"op", "reply"}, {"id", 101}, {"value", true}}));
  EXPECT_EQ(window.next("reply"), (Json{{"op", "reply"}, {"id", 102}, {"value", false}}));
  EXPECT_EQ(closed_view_asked.load(), 0);
}

TEST(RemoteShell, AWindowThatReadsNothingHoldsUpNeitherTheWorkNorTheWindowInItsPlace) {
  Work work([] { return WindowLostAnswer::quit; }, {}, nullptr, false);
  ASSERT_TRUE(test::eventually([&] { return work.windows_started() >= 1; }));
  ASSERT_EQ(work.windows_started(), 1u);
  const int silent = work.silent_window();
  for (const Json& said : {Json{{"op", "hello"}, {"visible", true}, {"tray", false}},
                           Json{{"op", "page"}, {"state", "listening"}}}) {
    const std::string line = said.dump() + "\n";
    ASSERT_EQ(::send(silent, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  }
  // A download's progress, far more than the socket holds.
  for (int n = 0; n < 5000; ++n)
    work.shell().emit("progress", Json{{"n", n}, {"pad", std::string(1000, 'p')}});
  std::promise<void> ran;
  ASSERT_TRUE(work.shell().post_to_main([&] { ran.set_value(); }));
  const bool went_on = ran.get_future().wait_for(patience) == std::future_status::ready;
  EXPECT_TRUE(went_on) << "the work's loop waits for a window that reads nothing";
  // Lets a hung work go, so that the test ends.
  if (!went_on) ::shutdown(silent, SHUT_RDWR);
  // The window is taken as ended once it has read nothing for a while, and one comes up in its place.
  ASSERT_TRUE(test::eventually([&] { return work.windows_started() >= 2; }));
  ASSERT_EQ(work.windows_started(), 2u);
  EXPECT_EQ(work.page_ends.load(), 1);
  auto& second = work.window(2);
  second.up();
  EXPECT_EQ(FakeWindow::event_in(second.next("event")), "progress");
}

TEST(RemoteShell, ThePagesEndsAndTheWindowsEndsCountTogether) {
  Work work([] { return WindowLostAnswer::none; });
  auto& window = work.window(1);
  window.up();
  window.send(Json{{"op", "page_ended"}, {"id", 1}});
  EXPECT_EQ(window.next("reply")["value"], true);
  work.window_dies(1);
  auto& second = work.window(2);
  second.up();
  // The third end within the minute: the page may not load again.
  second.send(Json{{"op", "page_ended"}, {"id", 1}});
  EXPECT_EQ(second.next("reply")["value"], false);
}

TEST(RemoteShell, AWindowThatEndsThreeTimesWithinAMinuteAsksThePlayer) {
  struct Case {
    WindowLostAnswer answer;
    std::size_t windows_after;
    bool work_ends;
  };
  for (const Case& c : {Case{WindowLostAnswer::try_again, 4, false}, Case{WindowLostAnswer::quit, 3, true},
                        Case{WindowLostAnswer::none, 3, false}}) {
    Work work([&] { return c.answer; });
    for (std::size_t n = 1; n <= 3; ++n) {
      work.window(n).up();
      work.window_dies(n);
    }
    if (c.work_ends) {
      EXPECT_EQ(work.code_within(patience), 0);
    } else if (c.windows_after > 3) {
      (void)work.window(c.windows_after);
    } else {
      EXPECT_TRUE(test::eventually([&] { return work.asked.load() > 0; }));
      work.on_main([] {});
      EXPECT_EQ(work.code_within(200ms), std::nullopt);
    }
    EXPECT_EQ(work.asked.load(), 1);
    EXPECT_EQ(work.windows_started(), c.windows_after);
    EXPECT_EQ(work.page_ends.load(), 3);
    if (c.answer == WindowLostAnswer::none) {
      // A later start of the launcher asks for the window: one comes up again, once the box has gone.
      EXPECT_TRUE(test::eventually([&] {
        if (work.windows_started() >= 4) return true;
        work.shell().show_main_window();
        work.on_main([] {});
        std::this_thread::sleep_for(20ms);
        return false;
      }));
      EXPECT_EQ(work.windows_started(), 4u);
    }
  }
}

TEST(RemoteShell, ThePlayersQuitEndsTheWorkAndItsWindow) {
  struct Case {
    Json said;
    bool window_told;
  };
  // The window's close, not held back by the work; and the window's own loop ending (its box of a lost
  // page answered).
  for (const Case& c : {Case{Json{{"op", "window"}, {"event", "close_requested"}}, true},
                        Case{Json{{"op", "quit"}, {"code", 0}}, false}}) {
    Work work;
    auto& window = work.window(1);
    window.up();
    window.send(c.said);
    if (c.window_told) {
      EXPECT_EQ(window.next("exit"), (Json{{"op", "exit"}}));
    }
    EXPECT_EQ(work.code_within(patience), 0);
    EXPECT_EQ(work.windows_started(), 1u);
  }
}

TEST(RemoteShell, ACloseTheWorkHoldsBackLeavesTheWindowUp) {
  Work work;
  work.keep_open_on_close = true;
  auto& window = work.window(1);
  window.up();
  window.send(Json{{"op", "window"}, {"event", "close_requested"}});
  window.sync();
  EXPECT_EQ(work.code_within(200ms), std::nullopt);
}

TEST(RemoteShell, AFirstWindowThatNeverComesUpEndsTheLauncher) {
  Work work;
  work.window_dies(1);
  EXPECT_EQ(work.code_within(patience), 101);
  EXPECT_EQ(work.windows_started(), 1u);
}

TEST(RemoteShell, AMessageOfAnUnknownNameIsLoggedAndDropped) {
  Work work;
  auto& window = work.window(1);
  window.up();
  testing::internal::CaptureStderr();
  window.send(Json{{"op", "frobnicate"}, {"id", 5}});
  window.sync();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_THAT(said, testing::HasSubstr("frobnicate"));
  EXPECT_EQ(std::ranges::count(said, '\n'), 1) << said;
  EXPECT_TRUE(work.shell().has_main_window());
}

// Waits until the work has asked the player n times (the box runs on a thread of its own).
void wait_asked(Work& work, int n) {
  EXPECT_TRUE(test::eventually([&] { return work.asked.load() >= n; }));
  EXPECT_EQ(work.asked.load(), n);
}

// The page's web process dying is the common failure: its ends go down the window's road, and the
// third within a minute brings the work's box, never a quit of the window's own.
TEST(RemoteShell, ThreeEndsOfThePageWithinAMinuteBringTheWorksBox) {
  struct Case {
    WindowLostAnswer answer;
    bool work_ends;
  };
  for (const Case& c : {Case{WindowLostAnswer::try_again, false}, Case{WindowLostAnswer::none, false},
                        Case{WindowLostAnswer::quit, true}}) {
    Work work([&] { return c.answer; });
    auto& window = work.window(1);
    window.up();
    window.send(place_said(WindowPlace::tray));
    for (int id = 1; id <= 2; ++id) {
      window.send(Json{{"op", "page_ended"}, {"id", id}});
      EXPECT_EQ(window.next("reply")["value"], true);
    }
    window.send(Json{{"op", "page_ended"}, {"id", 3}});
    EXPECT_EQ(window.next("reply")["value"], false);
    wait_asked(work, 1);
    if (c.work_ends) {
      EXPECT_EQ(work.code_within(patience), 0);
    } else {
      work.on_main([] {});
      EXPECT_EQ(work.code_within(200ms), std::nullopt);
    }
    // The window whose page keeps ending is let go, given its moment to end.
    EXPECT_GT(work.let_go_wait(1).value_or(0s), 0s);
    EXPECT_EQ(work.page_ends.load(), 3);
    if (c.answer == WindowLostAnswer::try_again) {
      // The player asked for the window: on the screen, and with a count started afresh.
      EXPECT_EQ(work.place_of(2), WindowPlace::screen);
      work.window(2).up();
      work.window(2).send(Json{{"op", "page_ended"}, {"id", 1}});
      EXPECT_EQ(work.window(2).next("reply")["value"], true);
    }
  }
}

// A window that answers must not be taken for one that answers nothing on a busy machine: its
// deadlines to say hello and to answer get the suite's patience.
WindowDeadlines short_deadlines() {
  return WindowDeadlines{.hello = test::patience(500ms),
                         .ping_every = 50ms,
                         .answer = test::patience(500ms),
                         .first_retry = 100ms,
                         .longest_retry = 800ms};
}

// Three ends of the window and then a box that could not be shown: the display is gone. That is no
// answer of the player's: the work goes on, and new windows are tried again, each after a longer pause
// than the one before, until one comes up.
TEST(RemoteShell, ABoxThatCouldNotBeShownIsNoQuitAndWindowsAreTriedAgain) {
  Work work([] { return WindowLostAnswer::none; }, short_deadlines(), [] { return false; });
  for (std::size_t n = 1; n <= 3; ++n) {
    if (n == 1) work.window(n).up();
    work.window_dies(n);
  }
  wait_asked(work, 1);
  // The tries end as a window ends without a display: before a word.
  work.window_dies(4);
  work.window_dies(5);
  (void)work.window(6);
  const auto first = work.started_at(5) - work.started_at(4);
  const auto second = work.started_at(6) - work.started_at(5);
  EXPECT_GE(first, 200ms);
  EXPECT_GE(second, 400ms) << "the pause grows";
  EXPECT_EQ(work.asked.load(), 1) << "a try that fails is no end that asks the player";
  EXPECT_EQ(work.code_within(0ms), std::nullopt);
  // One comes up: the work has its window back, and its ends count afresh.
  work.window(6).up();
  for (int id = 1; id <= 2; ++id) {
    work.window(6).send(Json{{"op", "page_ended"}, {"id", id}});
    EXPECT_EQ(work.window(6).next("reply")["value"], true);
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(work.windows_started(), 6u);
}

// Without a display and with nothing a player would lose (no work runs, no end waits to be shown),
// the launcher ends; while work runs it stays, trying windows, and ends once that work is over.
TEST(RemoteShell, WithNoWindowToShowTheLauncherEndsOnceNoWorkRuns) {
  std::atomic<bool> idle{false};
  Work work([] { return WindowLostAnswer::none; }, short_deadlines(), [&] { return idle.load(); });
  work.window(1).up();
  for (std::size_t n = 1; n <= 3; ++n) work.window_dies(n);
  wait_asked(work, 1);
  work.window_dies(4);
  (void)work.window(5);
  EXPECT_EQ(work.code_within(0ms), std::nullopt);
  idle = true;
  work.window_dies(5);
  EXPECT_EQ(work.code_within(patience), 101);
  EXPECT_EQ(work.windows_started(), 5u);
}

TEST(RemoteShell, AWindowThatAnswersNothingIsEndedAndReplaced) {
  struct Case {
    const char* what;
    std::function<void(FakeWindow&)> behaves;
  };
  const Case cases[] = {
      {"never says hello", [](FakeWindow&) {}},
      {"stops answering once up",
       [](FakeWindow& w) {
         w.up();
         w.answers_pings = false;
       }},
  };
  for (const auto& c : cases) {
    Work work([] { return WindowLostAnswer::try_again; }, short_deadlines());
    c.behaves(work.window(1));
    (void)work.window(2);
    // Ended at once: a window that answers nothing would not end when asked to.
    EXPECT_EQ(work.let_go_wait(1), std::chrono::steady_clock::duration::zero()) << c.what;
    EXPECT_EQ(work.code_within(0ms), std::nullopt) << c.what;
    EXPECT_EQ(work.page_ends.load(), 1) << c.what;
    // The one in its place answers: it stays.
    work.window(2).up();
    std::this_thread::sleep_for(2 * short_deadlines().answer);
    EXPECT_EQ(work.windows_started(), 2u) << c.what;
    EXPECT_EQ(work.let_go_wait(2), std::nullopt) << c.what;
  }
}

// A stopped window with the socket full of what the work sent it: once it has answered nothing for its
// deadline it is made to end first, so its link has no one left to give what waits to go, and the
// work's loop goes straight on to the next window instead of waiting out the link's own deadline.
TEST(RemoteShell, AWindowEndedForAnsweringNothingHoldsUpNothingWithItsSocketFull) {
  Work work([] { return WindowLostAnswer::try_again; }, short_deadlines(), nullptr, false);
  ASSERT_TRUE(test::eventually([&] { return work.windows_started() >= 1; }));
  ASSERT_EQ(work.windows_started(), 1u);
  for (const Json& said : {Json{{"op", "hello"}, {"visible", true}, {"tray", false}},
                           Json{{"op", "page"}, {"state", "listening"}}}) {
    const std::string line = said.dump() + "\n";
    ASSERT_EQ(::send(work.silent_window(), line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
  }
  for (int n = 0; n < 2000; ++n)
    work.shell().emit("progress", Json{{"n", n}, {"pad", std::string(1000, 'p')}});
  // Well within the link's own deadline for a far end that takes nothing.
  for (int wait = 0; wait < 500 && work.windows_started() < 2; ++wait) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(work.windows_started(), 2u) << "the work waited for a stopped window's link";
  EXPECT_EQ(work.let_go_wait(1), std::chrono::steady_clock::duration::zero());
}

// A window ended for answering nothing is a window's end: three within a minute bring the box.
TEST(RemoteShell, AWindowEndedForAnsweringNothingCountsAsAnEnd) {
  Work work([] { return WindowLostAnswer::quit; }, short_deadlines());
  work.window(1).up();
  work.window_dies(1);
  work.window(2).up();
  work.window_dies(2);
  work.window(3).up();
  work.window(3).answers_pings = false;
  wait_asked(work, 1);
  EXPECT_EQ(work.code_within(patience), 0);
  EXPECT_EQ(work.windows_started(), 3u);
}

// What a start of the launcher on another screen names: its X display and the session's bus.
DisplayEnv display_named(const std::string& x) {
  return DisplayEnv{
      {"DISPLAY", x}, {"WAYLAND_DISPLAY", std::nullopt}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/bus" + x}};
}

// What the later starts hear back of their asks, in the order heard.
class Answers {
 public:
  RemoteShell::ShowAnswered answered() {
    return [this](const ShowAnswer& answer) {
      std::lock_guard lock(mutex_);
      heard_.push_back(answer);
      came_.notify_all();
    };
  }
  // How many answers came so far.
  std::size_t heard() {
    std::lock_guard lock(mutex_);
    return heard_.size();
  }
  // The next answer; none when none came.
  std::optional<ShowAnswer> next() {
    std::unique_lock lock(mutex_);
    if (!came_.wait_for(lock, patience, [&] { return heard_.size() > taken_; })) return std::nullopt;
    return heard_[taken_++];
  }

 private:
  std::mutex mutex_;
  std::condition_variable came_;
  std::vector<ShowAnswer> heard_;
  std::size_t taken_ = 0;
};

ShowAnswer shown_on(const std::string& screen) {
  return ShowAnswer{ShowAnswer::Outcome::shown, {}, screen};
}

// Waits until the box's answer has reached the work's loop (the box runs on a thread of its own).
void wait_answered(Work& work, int n) {
  wait_asked(work, n);
  std::this_thread::sleep_for(50ms);
  work.on_main([] {});
}

// A later start on another display (a new login, a display manager back on another number): a window
// starts on the new display at once; once it has come up, the one on the display before is ended at
// once and the new one takes the work over, on the screen, with what was on its way to the page before.
// A move is no end: however many, no box. Each start hears where the window was shown.
TEST(RemoteShell, ALaterStartOnAnotherDisplayBringsTheWindowThereAtOnce) {
  // Before the work: it holds the starts' answers until it ends.
  Answers answers;
  Work work;
  auto& first = work.window(1);
  first.up();
  first.send(place_said(WindowPlace::tray));
  first.sync();
  work.shell().emit("progress", Json{{"n", 1}});
  EXPECT_EQ(FakeWindow::event_in(first.next("event")), "progress");
  for (std::size_t n = 2; n <= 4; ++n) {
    const std::string x = ":7" + std::to_string(n);
    work.shell().show_on(display_named(x), answers.answered());
    auto& moved = work.window(n);
    EXPECT_EQ(work.display_of(n), display_named(x));
    EXPECT_EQ(work.place_of(n), WindowPlace::screen);
    work.on_main([] {});
    EXPECT_EQ(work.let_go_wait(n - 1), std::nullopt) << "let go before the new window came up";
    moved.up();
    EXPECT_EQ(work.let_go_wait(n - 1), std::chrono::steady_clock::duration::zero());
    EXPECT_EQ(FakeWindow::event_in(moved.next("event")), "progress");
    EXPECT_EQ(answers.next(), shown_on(x));
  }
  EXPECT_EQ(work.asked.load(), 0);
  EXPECT_EQ(work.code_within(0ms), std::nullopt);
  // Another start on the display the window is on: it is shown there, and stays.
  work.shell().show_on(display_named(":74"), answers.answered());
  EXPECT_EQ(work.window(4).next("show"), (Json{{"op", "show"}}));
  EXPECT_EQ(answers.next(), shown_on(":74"));
  // A start that names no screen (a console's) leaves the window where it is.
  work.shell().show_on({}, answers.answered());
  EXPECT_EQ(work.window(4).next("show"), (Json{{"op", "show"}}));
  EXPECT_EQ(answers.next(), shown_on(":74"));
  work.on_main([] {});
  EXPECT_EQ(work.windows_started(), 4u);
}

// The same screen in a session that changed otherwise (its bus after a new login): the window up
// stays, and the windows and boxes to come get what the later start named.
TEST(RemoteShell, WindowsAndBoxesToComeStartInTheSessionALaterStartNamed) {
  Work work([] { return WindowLostAnswer::quit; });
  work.window(1).up();
  work.shell().show_on(display_named(":75"));
  work.window(2).up();
  DisplayEnv new_bus = display_named(":75");
  new_bus["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/other-bus";
  work.shell().show_on(new_bus);
  EXPECT_EQ(work.window(2).next("show"), (Json{{"op", "show"}}));
  work.window_dies(2);
  EXPECT_EQ(work.display_of(3), new_bus);
  work.window(3).up();
  work.window_dies(3);
  work.window(4).up();
  work.window_dies(4);
  wait_asked(work, 1);
  EXPECT_EQ(work.box_displays(), std::vector<DisplayEnv>{new_bus});
  EXPECT_EQ(work.code_within(patience), 0);
}

// No window can be shown (the display went): a start on a new display brings one there at once,
// rather than at the next try of the schedule.
TEST(RemoteShell, WhileNoWindowCanBeShownALaterStartsDisplayGetsOneAtOnce) {
  WindowDeadlines deadlines = short_deadlines();
  deadlines.first_retry = test::patience(5s);
  deadlines.longest_retry = test::patience(10s);
  Work work([] { return WindowLostAnswer::none; }, deadlines, [] { return false; });
  work.window(1).up();
  work.no_display = true;
  work.window_dies(1);
  wait_answered(work, 1);
  ASSERT_EQ(work.windows_started(), 3u);
  work.no_display = false;
  const auto asked = std::chrono::steady_clock::now();
  work.shell().show_on(display_named(":76"));
  EXPECT_LT(work.started_at(4) - asked, deadlines.first_retry * 2 / 5);
  EXPECT_EQ(work.display_of(4), display_named(":76"));
  work.window(4).up();
  work.on_main([] {});
  EXPECT_EQ(work.code_within(0ms), std::nullopt);
}

// Every later start while no window can be shown tries one at once, and the tries go on as one
// schedule: the pauses grow to their longest, whatever the number of starts.
TEST(RemoteShell, StartsWhileNoWindowCanBeShownLeaveOneScheduleOfTries) {
  WindowDeadlines deadlines = short_deadlines();
  deadlines.longest_retry = 400ms;
  Work work([] { return WindowLostAnswer::none; }, deadlines, [] { return false; });
  work.window(1).up();
  work.no_display = true;
  work.window_dies(1);
  wait_answered(work, 1);
  for (int start = 0; start < 7; ++start) {
    const std::size_t before = work.windows_started();
    work.shell().show_main_window();
    (void)work.started_at(before + 1);
    std::this_thread::sleep_for(20ms);
  }
  // Past the growing pauses: one schedule tries once every longest pause.
  std::this_thread::sleep_for(1500ms);
  const std::size_t before = work.windows_started();
  std::this_thread::sleep_for(2s);
  const std::size_t tries = work.windows_started() - before;
  EXPECT_LE(tries, 6u) << "more than one schedule of tries runs";
  EXPECT_GE(tries, 3u) << "windows are no longer tried";
  EXPECT_EQ(work.asked.load(), 1);
}

// A start from a terminal that kept the name of a screen no longer there (a tmux pane, an ssh session):
// the window on the player's screen is never given up for it. The window tried there ends before a
// word (no X server behind the name) or says nothing within its deadline; the one on the screen stays,
// goes on taking the work's events, and the launcher runs on, whether work runs or not.
TEST(RemoteShell, AStartOnAScreenThatShowsNoWindowLeavesTheWindowWhereItIs) {
  struct Case {
    const char* what;
    bool no_server;
    bool idle;
  };
  for (const Case& c :
       {Case{"no server, idle", true, true}, Case{"no server, work running", true, false},
        Case{"says nothing, idle", false, true}, Case{"says nothing, work running", false, false}}) {
    Answers answers;
    Work work([] { return WindowLostAnswer::none; }, short_deadlines(), [&] { return c.idle; });
    work.shell().show_on(display_named(":78"), answers.answered());
    auto& live = work.window(2);
    live.up();
    EXPECT_EQ(answers.next(), shown_on(":78")) << c.what;
    if (c.no_server) work.no_server_on(":79");
    work.shell().show_on(display_named(":79"), answers.answered());
    EXPECT_EQ(work.display_of(3), display_named(":79")) << c.what;
    if (!c.no_server) (void)work.window(3);
    EXPECT_EQ(answers.next(), (ShowAnswer{ShowAnswer::Outcome::not_shown, ":79", ":78"})) << c.what;
    // Past the tried window's deadline and a schedule's tries.
    std::this_thread::sleep_for(short_deadlines().hello + 1s);
    EXPECT_EQ(work.let_go_wait(2), std::nullopt) << c.what << ": the window on the screen was let go";
    ASSERT_EQ(work.code_within(0ms), std::nullopt) << c.what;
    work.on_main([] {});
    EXPECT_EQ(work.windows_started(), 3u) << c.what;
    EXPECT_EQ(work.asked.load(), 0) << c.what;
    EXPECT_TRUE(work.shell().has_main_window()) << c.what;
    work.shell().emit("progress", Json{{"n", 1}});
    EXPECT_EQ(FakeWindow::event_in(live.next("event")), "progress") << c.what;
    // The windows to come start where the window is, not on the screen that showed none.
    work.window_dies(2);
    EXPECT_EQ(work.display_of(4), display_named(":78")) << c.what;
  }
}

// The window on the player's screen ends while one is tried on a later start's screen: the tried one
// takes the work over if it comes up; if it cannot, windows come again where one was last shown.
TEST(RemoteShell, AWindowLostWhileOneIsTriedElsewhereIsFollowedByTheTriedOneOrWhereOneWasShown) {
  for (const bool comes_up : {true, false}) {
    Answers answers;
    Work work([] { return WindowLostAnswer::none; }, short_deadlines(), [] { return false; });
    work.shell().show_on(display_named(":78"));
    work.window(2).up();
    work.shell().show_on(display_named(":79"), answers.answered());
    auto& tried = work.window(3);
    work.window_dies(2);
    work.on_main([] {});
    EXPECT_EQ(work.windows_started(), 3u) << comes_up;
    if (comes_up) {
      tried.up();
      EXPECT_EQ(answers.next(), shown_on(":79"));
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(work.windows_started(), 3u);
      EXPECT_TRUE(work.shell().has_main_window());
    } else {
      // Silent past its deadline.
      EXPECT_EQ(answers.next(), (ShowAnswer{ShowAnswer::Outcome::not_shown, ":79", {}}));
      EXPECT_EQ(work.display_of(4), display_named(":78"));
      work.window(4).up();
    }
    EXPECT_EQ(work.code_within(0ms), std::nullopt) << comes_up;
    EXPECT_EQ(work.asked.load(), 0) << comes_up;
  }
}

// The same screen named another way (":0", ":0.0", "unix:0") is that screen: the window stays.
TEST(RemoteShell, OneScreenNamedAnotherWayKeepsTheWindow) {
  Work work;
  work.window(1).up();
  work.shell().show_on(display_named(":75"));
  auto& window = work.window(2);
  window.up();
  for (const char* same : {":75.0", "unix:75", "unix:75.0", ":75"}) {
    work.shell().show_on(display_named(same));
    EXPECT_EQ(window.next("show"), (Json{{"op", "show"}})) << same;
  }
  work.on_main([] {});
  EXPECT_EQ(work.windows_started(), 2u);
  // Another screen of that display is another screen.
  work.shell().show_on(display_named(":75.1"));
  (void)work.window(3);
}

// The work's box, up until the test answers it: a box the work ends meanwhile answers nothing and is
// counted.
struct HeldBox {
  std::mutex mutex;
  std::condition_variable_any answered;
  bool release = false;
  std::atomic<int> ended{0};

  WindowLostAnswer ask(std::stop_token stop) {
    std::unique_lock lock(mutex);
    if (!answered.wait_for(lock, stop, test::patience(), [&] { return release; })) {
      ++ended;
      return WindowLostAnswer::none;
    }
    return WindowLostAnswer::try_again;
  }
  void answer() {
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    answered.notify_all();
  }
};

// The box is up on one screen and the player starts the launcher on another: the question comes to
// the screen the player is on, and its answer there is the answer.
TEST(RemoteShell, ABoxUpOnOneScreenComesToTheScreenOfALaterStart) {
  HeldBox box;
  Answers answers;
  Work work([&](std::stop_token stop) { return box.ask(stop); }, short_deadlines());
  work.shell().show_on(display_named(":81"));
  work.window(2).up();
  for (std::size_t n = 2; n <= 4; ++n) {
    if (n > 2) work.window(n).up();
    work.window_dies(n);
  }
  wait_asked(work, 1);
  work.shell().show_on(display_named(":82"), answers.answered());
  (void)test::eventually([&] { return work.box_displays().size() >= 2; });
  EXPECT_EQ(work.box_displays(), (std::vector<DisplayEnv>{display_named(":81"), display_named(":82")}));
  // The box on the screen the player left is ended; the later start hears where the question is.
  EXPECT_EQ(answers.next(), (ShowAnswer{ShowAnswer::Outcome::box, {}, ":82"}));
  // Ended as the question came there, off the main thread.
  EXPECT_TRUE(test::eventually([&] { return box.ended.load() == 1; }));
  EXPECT_EQ(box.ended.load(), 1);
  box.answer();
  // The player asked for the window again where the question came: it comes up there.
  EXPECT_EQ(work.display_of(5), display_named(":82"));
}

// A window given up on for its page's ends is told to end before it is let go. (The order of letting a
// window go, its process before its link, is held by
// AWindowEndedForAnsweringNothingHoldsUpNothingWithItsSocketFull.)
TEST(RemoteShell, AWindowLetGoForItsPagesEndsIsToldToEnd) {
  Work work([] { return WindowLostAnswer::quit; });
  auto& window = work.window(1);
  window.up();
  for (int id = 1; id <= 3; ++id) window.send(Json{{"op", "page_ended"}, {"id", id}});
  EXPECT_EQ(window.next("exit"), (Json{{"op", "exit"}}));
  EXPECT_EQ(work.code_within(patience), 0);
}

// A move between two live screens: the window tried on the later start's screen takes the work over at
// its first word, but the one before stays on its screen until the new one is in its place there with
// its page drawn. Only then is the one before let go and the later start told the window is shown: no
// moment shows the window on neither screen, and the start's line is true when it is printed.
TEST(RemoteShell, TheWindowBeforeStaysOnItsScreenUntilTheNewOneIsInPlace) {
  Answers answers;
  Work work;
  work.shell().show_on(display_named(":71"));
  work.window(2).up();
  work.shell().show_on(display_named(":72"), answers.answered());
  auto& moved = work.window(3);
  moved.speaks();
  work.shell().emit("progress", Json{{"n", 1}});
  EXPECT_EQ(FakeWindow::event_in(moved.next("event")), "progress") << "the work did not go to the new window";
  EXPECT_EQ(work.let_go_wait(2), std::nullopt) << "let go before the new window was in its place";
  EXPECT_EQ(answers.heard(), 0u) << "the later start heard of the window before it was in its place";
  moved.send(Json{{"op", "in_place"}});
  EXPECT_EQ(answers.next(), shown_on(":72"));
  EXPECT_EQ(work.let_go_wait(2), std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(work.asked.load(), 0);
  EXPECT_EQ(work.windows_started(), 3u);
}

// The window on the later start's screen took the work over but never got into its place there (its X
// server went, its page never drew): the one before, still on its screen, takes the work back with its
// page loaded again, the later start hears the window stayed there, and the launcher runs on with
// nothing to lose.
TEST(RemoteShell, AWindowNotInPlaceOnALaterStartsScreenGivesTheWorkBackToTheOneBefore) {
  struct Case {
    const char* what;
    bool ends;
  };
  for (const Case& c : {Case{"ends", true}, Case{"is not in its place within its deadline", false}}) {
    Answers answers;
    Work work([] { return WindowLostAnswer::none; }, short_deadlines(), [] { return true; });
    work.shell().show_on(display_named(":71"));
    auto& before = work.window(2);
    before.up();
    work.shell().show_on(display_named(":72"), answers.answered());
    work.window(3).speaks();
    if (c.ends) work.window_dies(3);
    EXPECT_EQ(answers.next(), (ShowAnswer{ShowAnswer::Outcome::not_shown, ":72", ":71"})) << c.what;
    EXPECT_EQ(before.next("reload"), (Json{{"op", "reload"}})) << c.what;
    EXPECT_EQ(work.let_go_wait(2), std::nullopt) << c.what;
    EXPECT_EQ(work.let_go_wait(3), std::chrono::steady_clock::duration::zero()) << c.what;
    // Its page loads again and takes the work's events.
    before.send(Json{{"op", "page"}, {"state", "loading"}});
    before.send(Json{{"op", "page"}, {"state", "listening"}});
    before.sync();
    work.shell().emit("progress", Json{{"n", 2}});
    EXPECT_EQ(FakeWindow::event_in(before.next("event")), "progress") << c.what;
    // Past the deadlines: still up, answering, and no box.
    std::this_thread::sleep_for(2 * short_deadlines().answer);
    EXPECT_EQ(work.code_within(0ms), std::nullopt) << c.what;
    EXPECT_EQ(work.let_go_wait(2), std::nullopt) << c.what;
    EXPECT_EQ(work.asked.load(), 0) << c.what;
    // The windows to come start where it is.
    work.window_dies(2);
    EXPECT_EQ(work.display_of(4), display_named(":71")) << c.what;
  }
}

// A start from a live screen followed at once by one from a terminal that kept a stale name, in either
// order: each start hears what came of its own screen.
TEST(RemoteShell, EachLaterStartHearsWhatCameOfItsOwnScreen) {
  for (const bool live_first : {true, false}) {
    Answers live;
    Answers stale;
    Work work([] { return WindowLostAnswer::none; }, short_deadlines(), [] { return true; });
    work.shell().show_on(display_named(":78"));
    work.window(2).up();
    work.no_server_on(":65000");
    if (live_first) work.shell().show_on(display_named(":79"), live.answered());
    work.shell().show_on(display_named(":65000"), stale.answered());
    if (!live_first) work.shell().show_on(display_named(":79"), live.answered());
    const std::size_t there = live_first ? 3 : 4;
    EXPECT_EQ(work.display_of(there), display_named(":79")) << live_first;
    work.window(there).up();
    EXPECT_EQ(live.next(), shown_on(":79")) << live_first;
    EXPECT_EQ(stale.next(),
              (ShowAnswer{ShowAnswer::Outcome::not_shown, ":65000", live_first ? ":79" : ":78"}))
        << live_first;
    EXPECT_EQ(work.windows_started(), 4u) << live_first;
    EXPECT_EQ(work.code_within(0ms), std::nullopt) << live_first;
    EXPECT_EQ(work.let_go_wait(there), std::nullopt) << live_first;
  }
}

// The box is up (the window kept ending) and a start comes from a terminal whose screen has no server:
// no box can come up there, so the one up stays, answerable, and the launcher runs on, whether work
// runs or not. The later start hears where the question waits.
TEST(RemoteShell, ABoxStaysWhereItIsWhenALaterStartsScreenCannotShowOne) {
  for (const bool idle : {true, false}) {
    HeldBox box;
    Answers answers;
    Work work([&](std::stop_token stop) { return box.ask(stop); }, short_deadlines(), [&] { return idle; });
    work.shell().show_on(display_named(":81"));
    work.window(2).up();
    for (std::size_t n = 2; n <= 4; ++n) {
      if (n > 2) work.window(n).up();
      work.window_dies(n);
    }
    wait_asked(work, 1);
    work.no_server_on(":83");
    work.shell().show_on(display_named(":83"), answers.answered());
    EXPECT_EQ(answers.next(), (ShowAnswer{ShowAnswer::Outcome::box, {}, ":81"})) << idle;
    EXPECT_EQ(work.box_displays(), (std::vector<DisplayEnv>{display_named(":81"), display_named(":83")}))
        << idle;
    // Past the moment a box is taken as shown.
    std::this_thread::sleep_for(WindowDeadlines{}.box_shown + 500ms);
    EXPECT_EQ(box.ended.load(), 0) << idle << ": the box up was ended";
    EXPECT_EQ(work.code_within(0ms), std::nullopt) << idle;
    box.answer();
    // Answered where it was: the window comes up there.
    EXPECT_EQ(work.display_of(5), display_named(":81")) << idle;
  }
}

// No screen can be opened (its X server went): the windows tried one after another each say so, and
// the launcher says it once on its terminal, not at every try; once a window has been up again, a new
// loss is said again. A later start's screen that cannot be opened is that start's to hear.
TEST(RemoteShell, ALauncherThatCannotShowAWindowSaysSoOnce) {
  const auto said_times = [](const std::string& said, const std::string& line) {
    std::size_t times = 0;
    for (auto at = said.find(line); at != std::string::npos; at = said.find(line, at + 1)) ++times;
    return times;
  };
  ::testing::internal::CaptureStderr();
  {
    Work work([] { return WindowLostAnswer::none; }, short_deadlines(), [] { return false; });
    work.window(1).up();
    work.no_display = true;
    work.window_dies(1);
    wait_asked(work, 1);
    EXPECT_TRUE(test::eventually([&] { return work.windows_started() >= 6; }));
    work.no_server_on(":84");
    work.shell().show_on(display_named(":84"));
    EXPECT_TRUE(test::eventually([&] { return work.windows_started() >= 8; }));
    work.no_display = false;
    const std::size_t next = work.windows_started() + 1;
    work.window(next).up();
    work.no_display = true;
    work.window_dies(next);
    EXPECT_TRUE(test::eventually([&] { return work.windows_started() >= next + 2; }));
    work.on_main([] {});
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said_times(said, "Окно лаунчера KAVESK не открылось"), 2u) << said;
  EXPECT_EQ(said_times(said, "не открылось: не удалось подключиться к экрану :84"), 0u) << said;
}

}  // namespace
}  // namespace kavesk
