/*
 * Calls the command dispatcher of a fixture app by name with JSON arguments, where each answer
 * comes through a callback, either on the calling thread before dispatch returns or later from a
 * worker. A hand-written list of the page's commands is checked in both directions: each listed
 * name is found and answers on the expected thread, and the table names nothing beyond the list
 * and nothing twice. The remaining tests fix the observable answers and side effects of single
 * commands on the fake platform, shell, state slots and gates. The last fixture drives a folder
 * dialog through the main-thread helper for all three of its outcomes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "commands/dispatch.hpp"
#include "commands/glue.hpp"
#include "support/app_fixture.hpp"
#include "support/patience.hpp"

namespace kavesk {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

// The client commands fetch the manifest from hosts that do not answer here; their retry waits pass
// at once instead of taking seconds each.
class Dispatch : public test::AppFixture {
 protected:
  Dispatch() {
    // Returns without waiting; the result is false only when a stop has been requested on the
    // token.
    const Sleeper no_wait = [](std::chrono::milliseconds, std::stop_token token) {
      return !token.stop_requested();
    };
    // Both the manifest fetch and the client update get the same sleeper, so neither kind of retry
    // spends real time.
    app.client_update_options.manifest.sleep = no_wait;
    app.client_update_options.sleep = no_wait;
  }
};

// A trailing space, a capital letter, a prefix and the empty name all miss, and the error repeats
// the name as given, e.g. "Command app_get not found".
TEST_F(Dispatch, NamesMatchExactly) {
  for (const char* name : {"App_get_state", "app_get_state ", "app_get", ""}) {
    auto r = call(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "Command " + std::string(name) + " not found");
  }
}

// The commands the page's protocol has, and how each answers: an inline one on the caller's thread
// before the call returns, a task on a worker of its own. Written out here, not read from the table,
// so that a command the table loses, misspells or runs the other way fails by name.
enum class Answers { inline_call, from_a_worker };
struct ProtocolCommand {
  const char* name;
  Answers answers;
};
// open_url is listed as inline even though the desktop's handler runs later: the call answers at
// once, and the opening itself is queued as a task, as the SlowDesktop test shows.
constexpr ProtocolCommand PROTOCOL[] = {
    {"app_get_state", Answers::from_a_worker},
    {"settings_set_dev_mode", Answers::from_a_worker},
    {"settings_set_developer_mode", Answers::from_a_worker},
    {"cache_set_clear_on_launch", Answers::from_a_worker},
    {"open_url", Answers::inline_call},
    {"window_close", Answers::inline_call},
    {"window_minimize", Answers::inline_call},
    {"auth_invite_code", Answers::inline_call},
    {"graphics_set_api", Answers::from_a_worker},
    {"graphics_set_nv_overlay", Answers::from_a_worker},
    {"mp_set_setting", Answers::from_a_worker},
    {"redm_clear_server_cache", Answers::from_a_worker},
    {"auth_login", Answers::from_a_worker},
    {"auth_logout", Answers::from_a_worker},
    {"auth_resend_verification", Answers::from_a_worker},
    {"auth_register", Answers::from_a_worker},
    {"auth_captcha_cancel", Answers::inline_call},
    {"game_detect", Answers::from_a_worker},
    {"game_locate", Answers::from_a_worker},
    {"game_use", Answers::from_a_worker},
    {"game_pick_download_dir", Answers::from_a_worker},
    {"game_download", Answers::from_a_worker},
    {"game_pause_download", Answers::inline_call},
    {"redm_verify", Answers::from_a_worker},
    {"redm_download", Answers::from_a_worker},
    {"client_pick_dir", Answers::from_a_worker},
    {"client_set_dir", Answers::from_a_worker},
    {"client_move", Answers::from_a_worker},
    {"launch_connect", Answers::from_a_worker},
    {"launch_cancel", Answers::inline_call},
    {"work_taken", Answers::inline_call},
};

TEST_F(Dispatch, EveryCommandOfTheProtocolIsHandledAndAnswersAsItRuns) {
  for (const auto& c : PROTOCOL) {
    // The promise sits behind a shared_ptr because the callback must be copyable, while
    // std::promise is move-only.
    auto answer = std::make_shared<std::promise<std::pair<std::thread::id, commands::CallResult>>>();
    auto answered = answer->get_future();
    const bool found =
        commands::dispatch_command(app, c.name, Json::object(), [answer](commands::CallResult r) {
          // The answering thread's id travels with the result, so the check below can tell an
          // inline answer from a worker's.
          answer->set_value({std::this_thread::get_id(), std::move(r)});
        });
    EXPECT_TRUE(found) << c.name;
    // A bounded wait, so a command that never answers fails by its name instead of hanging the
    // run.
    ASSERT_EQ(answered.wait_for(test::patience()), std::future_status::ready) << c.name;
    const auto [thread, result] = answered.get();
    // Empty arguments may fail validation, e.g. client_move has no dir; such an error still proves
    // the name was handled, so only "not found" counts against the command.
    if (!result) {
      EXPECT_THAT(result.error(), ::testing::Not(HasSubstr("not found"))) << c.name;
    }
    // The same thread id is required exactly for the inline commands; a worker command answering
    // on the caller's thread fails here too.
    EXPECT_EQ(thread == std::this_thread::get_id(), c.answers == Answers::inline_call)
        << c.name
        << (c.answers == Answers::inline_call ? " should answer at once, on the caller's thread"
                                              : " should answer from a worker of its own");
  }
}

TEST(CommandTable, HasNoCommandBeyondTheProtocol) {
  // Checks the opposite direction from the test above: a name that only the table has, e.g. one
  // the page never calls, fails by name.
  for (const auto name : commands::command_names()) {
    EXPECT_TRUE(std::ranges::any_of(PROTOCOL, [name](const ProtocolCommand& c) { return c.name == name; }))
        << "the table has a command " << name << " that the page's protocol does not name";
  }
}

TEST(CommandTable, NamesEachCommandOnce) {
  auto names = commands::command_names();
  std::ranges::sort(names);
  // After sorting, two commands with the same name sit next to each other; adjacent_find points at
  // the first of them. The streamed message, and so *twice, is evaluated only when the check
  // fails, so end is never dereferenced.
  const auto twice = std::ranges::adjacent_find(names);
  EXPECT_TRUE(twice == names.end()) << *twice
                                    << " is the name of two commands; only one of them is ever called";
}

struct UrlCase {
  const char* url;
  bool opened;
};

TEST_F(Dispatch, OpenUrlHandsOnlyWebAddressesToTheDesktop) {
  for (const auto& c : {UrlCase{"https://kavesk.example/rules", true}, UrlCase{"http://", true},
                        UrlCase{"HTTPS://kavesk.example", false}, UrlCase{"ftp://x", false},
                        UrlCase{"file:///etc/passwd", false}, UrlCase{"", false}}) {
    // Cleared per case, so each count below belongs to one URL alone.
    platform.opened.clear();
    auto r = call("open_url", {{"url", c.url}});
    ASSERT_TRUE(r) << c.url;
    EXPECT_EQ(*r, Json(nullptr));
    // The opening runs on the task pool, so the record is read only once the pool has drained.
    tasks.wait_idle();
    EXPECT_EQ(platform.opened.size(), c.opened ? 1u : 0u) << c.url;
  }
}

// The desktop's handler (xdg-open starting a browser) may take seconds: the page's calls, answered on
// the work's main loop, never wait for it.
// A desktop whose handler starts only once the test lets it.
class SlowDesktop : public platform::FakePlatform {
 public:
  using FakePlatform::FakePlatform;
  Status open_with_desktop(std::string_view target) override {
    (void)released.wait_for(2 * test::patience());
    return FakePlatform::open_with_desktop(target);
  }
  std::promise<void> release;
  // Shared so that each waiting call can read the same release.
  std::shared_future<void> released = release.get_future().share();
};

TEST_F(Dispatch, OpenUrlAnswersWhileTheDesktopsHandlerStillStarts) {
  SlowDesktop slow(dir.path());
  // Shares the fixture's state, shell and task pool, with only the platform replaced by the slow
  // one.
  App slow_app{state, shell, slow, tasks};
  std::promise<commands::CallResult> answered;
  auto answer = answered.get_future();
  commands::dispatch_command(slow_app, "open_url", {{"url", "https://kavesk.example"}},
                             [&answered](commands::CallResult r) { answered.set_value(std::move(r)); });
  // The answer must arrive while the handler is still blocked; the release comes right after,
  // before the check, so the worker is freed whether or not the call answered in time.
  const bool in_time = answer.wait_for(test::patience()) == std::future_status::ready;
  slow.release.set_value();
  EXPECT_TRUE(in_time) << "the call waited for the desktop's handler";
  // Then the queued opening must have reached the desktop exactly once.
  tasks.wait_idle();
  EXPECT_EQ(slow.opened, std::vector<std::string>{"https://kavesk.example"});
}

TEST_F(Dispatch, OpenUrlFailureOfTheDesktopIsNotReported) {
  // The fake's opening now fails, yet the page still gets null rather than an error.
  platform.open_error = "no handler";
  auto r = call("open_url", {{"url", "https://kavesk.example"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json(nullptr));
}

struct ArgCase {
  const char* command;
  Json args;
  const char* error;
};

TEST_F(Dispatch, ArgumentErrorsFailTheCallBeforeAnythingRuns) {
  // Errors take the form "invalid args `KEY` for command `CMD`: DETAIL". A JSON array as the
  // arguments is reported as a missing key, just like an empty object.
  for (const auto& c : {
           ArgCase{"open_url", Json::object(),
                   "invalid args `url` for command `open_url`: command open_url missing required key url"},
           ArgCase{
               "client_move", Json::object(),
               "invalid args `dir` for command `client_move`: command client_move missing required key dir"},
           ArgCase{"open_url",
                   {{"url", 5}},
                   "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"},
           ArgCase{
               "launch_connect",
               {{"serverIp", nullptr}},
               "invalid args `serverIp` for command `launch_connect`: invalid type: null, expected a string"},
           ArgCase{"game_use", Json::array(),
                   "invalid args `dir` for command `game_use`: command game_use missing required key dir"},
       }) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error(), c.error);
  }
  // No open_url case got as far as the desktop.
  EXPECT_TRUE(platform.opened.empty());
}

struct InviteCase {
  std::optional<std::string> value;  // none: no registry value
  Json code;
};

TEST_F(Dispatch, InviteCodeComesFromTheInstallersFileName) {
  const std::string spaces(50000, ' ');
  // From these cases: surrounding whitespace is trimmed, including \t, \v and \f; the prefix and
  // ".exe" match in any case while the code keeps its own case; the code takes letters, digits,
  // '_' and '-', and 32 characters pass while 33 fail ("AB" fails, "AB12" passes). A browser's
  // copy suffix such as " (3)" or "(007)" is dropped, but only with digits and no inner or
  // trailing space. A full path, a doubled ".exe", a non-ASCII letter or an unclosed "(2" gives
  // null.
  for (const auto& c :
       {InviteCase{"  KAVESK-Setup-AB12 (3).exe \t", "AB12"}, InviteCase{"kavesk-setup-ab12.exe", "ab12"},
        InviteCase{"KAVESK-Setup-A_B-9.exe", "A_B-9"}, InviteCase{"KAVESK-Setup-AB.exe", nullptr},
        InviteCase{"C:\\Users\\p\\Downloads\\KAVESK-Setup-AB12.exe", nullptr},
        InviteCase{"KAVESK-Setup-ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456.exe", nullptr},
        InviteCase{"KAVESK-Setup-AB12.exe.exe", nullptr}, InviteCase{std::nullopt, nullptr},
        InviteCase{"KAVESK-Setup-ABCDEFGHIJKLMNOPQRSTUVWXYZ012345.EXE", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
        InviteCase{"KAVESK-Setup-AB12\v\f(12).exe", "AB12"}, InviteCase{"KAVESK-Setup-AB12(007).exe", "AB12"},
        InviteCase{"KAVESK-Setup-AB12 ().exe", nullptr}, InviteCase{"KAVESK-Setup-AB12 (x).exe", nullptr},
        InviteCase{"KAVESK-Setup-AB12 ( 2).exe", nullptr}, InviteCase{"KAVESK-Setup-AB12 (2) .exe", nullptr},
        InviteCase{"KAVESK-Setup-AB12 (2", nullptr},
        InviteCase{"KAVESK-Setup-AB\xC3\xA9"
                   "12.exe",
                   nullptr},
        // Another program writes the value: a long run of spaces once ran a regex engine out of stack.
        InviteCase{"KAVESK-Setup-AB12" + spaces + ".exe", "AB12"},
        InviteCase{"KAVESK-Setup-AB12" + spaces + "(2).exe", "AB12"},
        InviteCase{"KAVESK-Setup-AB12" + spaces + "x.exe", nullptr}}) {
    // Cleared per case, so the nullopt case really has no registry value.
    platform.registry.clear();
    if (c.value) platform.registry["Software\\KAVESK\\InviteInstaller"] = *c.value;
    auto r = call("auth_invite_code");
    ASSERT_TRUE(r);
    // The echoed value is cut to 80 characters so that the 50000-space cases do not flood the
    // output.
    EXPECT_EQ(*r, c.code) << c.value.value_or("(none)").substr(0, 80);
  }
}

TEST_F(Dispatch, PauseSignalsTheRunningDownloadEveryTime) {
  // The answer is ok even when nothing runs, and each later pause signals the same claim again.
  EXPECT_EQ(*call("game_pause_download"), (Json{{"ok", true}}));  // nothing runs: still ok
  const auto pause = app.game_download_slot.claim();
  EXPECT_EQ(*call("game_pause_download"), (Json{{"ok", true}}));
  EXPECT_EQ(*call("game_pause_download"), (Json{{"ok", true}}));
  EXPECT_TRUE(pause->cancelled());
  // The pause only signals; the slot still holds the same claim until the download gives it up.
  EXPECT_EQ(app.game_download_slot.watch(), pause.watch());  // the download empties the slot itself
}

TEST_F(Dispatch, LaunchCancelSaysWhetherALaunchWasRunning) {
  // ok tells whether a launch held the slot: false before the claim, true while it is held, and
  // false again after release.
  EXPECT_EQ(*call("launch_cancel"), (Json{{"ok", false}}));
  auto launch = state.active_launch.claim();
  EXPECT_EQ(*call("launch_cancel"), (Json{{"ok", true}}));
  EXPECT_TRUE(launch->cancelled());
  launch.release();
  EXPECT_EQ(*call("launch_cancel"), (Json{{"ok", false}}));
}

// Both a launch and a held gate would refuse; the launch's message wins, so the launch is checked
// first.
TEST_F(Dispatch, ClientMoveRefusesDuringALaunchBeforeLookingAtTheGate) {
  const auto launch = state.active_launch.claim();
  auto held = app.client_install_gate.try_acquire();
  auto r = call("client_move", {{"dir", "/new"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{{"ok", false}, {"error", "Дождитесь запуска игры или отмените его"}}));
}

TEST_F(Dispatch, ClientFolderCommandsRefuseWhileTheGateIsHeld) {
  // Holding the gate stands in for a running install or update; both folder commands then refuse
  // with the same message.
  auto held = app.client_install_gate.try_acquire();
  for (const char* name : {"client_move", "client_set_dir"}) {
    auto r = call(name, {{"dir", "/new"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Json{{"ok", false}, {"error", "Дождитесь окончания установки или обновления"}})) << name;
  }
}

TEST_F(Dispatch, CaptchaCancelSetsTheFlagAndClosesCaptchaViews) {
  ASSERT_TRUE(shell.add_child_view("captcha-0", {}, "https://kavesk.example/captcha", nullptr));
  ASSERT_TRUE(shell.add_child_view("other", {}, "https://kavesk.example", nullptr));
  // Renewed first, so that cancelled() afterwards proves the command set it.
  app.captcha.player_cancel.renew();  // a registration waits on the captcha
  auto r = call("auth_captcha_cancel");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_TRUE(app.captcha.player_cancel.cancelled());
  // Only the captcha view is closed; the other child view stays.
  EXPECT_EQ(shell.child_view_labels(), std::vector<std::string>{"other"});
}

TEST_F(Dispatch, WindowButtonsGoThroughTheShell) {
  EXPECT_EQ(*call("window_minimize"), Json(nullptr));
  EXPECT_EQ(*call("window_close"), Json(nullptr));
  // The second close after the window is gone answers null and adds no second "close" line to the
  // shell record.
  EXPECT_EQ(*call("window_close"), Json(nullptr));  // no window any more: still null
  std::vector<std::string> actions;
  for (const auto& line : shell_lines()) actions.push_back(line.value("shell", ""));
  EXPECT_EQ(actions, (std::vector<std::string>{"minimize", "close"}));
}

class DialogOnMainThread : public test::AppFixture {};

// The helper's answer has three outcomes: a value for the queued path, an empty optional when the
// dialog is dismissed, and an error once the main loop has stopped.
TEST_F(DialogOnMainThread, AnswerNoChoiceAndAClosedLoop) {
  shell.queue_dialog_answer(std::filesystem::path("/picked"));
  auto picked =
      commands::ask_on_main_thread<std::filesystem::path>(shell, [&] { return shell.pick_folder("t"); });
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, std::filesystem::path("/picked"));

  shell.queue_dialog_answer(std::nullopt);
  auto closed =
      commands::ask_on_main_thread<std::filesystem::path>(shell, [&] { return shell.pick_folder("t"); });
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);

  shell.stop_main_loop();
  auto gone =
      commands::ask_on_main_thread<std::filesystem::path>(shell, [&] { return shell.pick_folder("t"); });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "the event loop is not running");
}

}  // namespace
}  // namespace kavesk
