/*
 * Tests the rules that turn main-window, tray-menu and tray-icon events into shell calls, against
 * a RecordingShell that logs each request as a string in `calls` and flips its `visible` and
 * `tray` flags the way a real window would. A close request is refused and sent to the tray while
 * the fixture holds a claim on the app's game download slot, and passes through once that claim is
 * released. A focus event takes the tray icon down only when an icon exists and the window is
 * showing. The last test checks that HeadlessShell asks the window event handler before it closes.
 */
#include "app/window_events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fake/fake_platform.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/tray.hpp"
#include "support/temp_dir.hpp"

namespace kavesk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A window layer that records what the rules ask of it and plays a window and a tray icon.
class RecordingShell : public Shell {
 public:
  std::vector<std::string> calls;
  bool visible = true;
  bool tray = false;

  void emit(std::string_view, const nlohmann::json&) override {}
  // Runs the task at once on the caller's thread, so anything the rules post has already happened
  // when the assertions after it run.
  Status post_to_main(std::function<void()> task) override {
    task();
    return {};
  }
  bool has_main_window() override { return true; }
  void show_main_window() override {
    calls.push_back("show");
    visible = true;
  }
  void minimize_main_window() override { calls.push_back("minimize"); }
  void close_main_window() override { calls.push_back("close"); }
  // Sets `tray` and clears `visible`, so a later focus event sees the state a real minimize to the
  // tray leaves.
  void minimize_to_tray() override {
    calls.push_back("tray");
    tray = true;
    visible = false;
  }
  bool main_window_visible() override { return visible; }
  bool has_tray_icon() override { return tray; }
  // Only records the call; `tray` stays as it was.
  void hide_tray_icon() override { calls.push_back("hide-tray"); }
  void set_window_event_handler(WindowEventHandler) override {}
  void set_page_end_handler(std::function<void()>) override {}
  void exit(int code) override { calls.push_back("exit " + std::to_string(code)); }
  void restart() override { calls.push_back("restart"); }
  std::optional<std::filesystem::path> pick_folder(const std::string&) override { return std::nullopt; }
  std::optional<std::filesystem::path> pick_file(const std::string&,
                                                 const std::vector<FileFilter>&) override {
    return std::nullopt;
  }
  Status add_child_view(const std::string&, const LogicalRect&, const std::string&,
                        NavigationHandler) override {
    return {};
  }
  void close_child_view(const std::string&) override {}
  std::vector<std::string> child_view_labels() override { return {}; }
};

class WindowEvents : public ::testing::Test {
 protected:
  // While `download` holds this claim, game_download_active reports true; releasing it makes
  // closes go through again.
  void start_download() { download = app.game_download_slot.claim(); }

  test::TempDir dir;
  platform::FakePlatform platform{dir.path()};
  AppState state;
  RecordingShell shell;
  TaskRunner tasks;
  // Members initialise in declaration order, so state, shell, platform and tasks already exist
  // when app is built from them.
  App app{state, shell, platform, tasks};
  CancelSlot::Claim download;
};

TEST_F(WindowEvents, CloseWithoutADownloadGoesAhead) {
  EXPECT_FALSE(game_download_active(app));
  // A false return lets the close go ahead, and the empty log shows the shell was asked for
  // nothing.
  EXPECT_FALSE(on_main_window_event(app, WindowEvent::close_requested));
  EXPECT_THAT(shell.calls, IsEmpty());
}

TEST_F(WindowEvents, CloseDuringADownloadGoesToTheTrayInstead) {
  start_download();
  EXPECT_TRUE(game_download_active(app));
  EXPECT_TRUE(on_main_window_event(app, WindowEvent::close_requested));
  // A second close is refused and sent to the tray again, even though the first already put it
  // there.
  EXPECT_TRUE(on_main_window_event(app, WindowEvent::close_requested));
  EXPECT_THAT(shell.calls, ElementsAre("tray", "tray"));

  download.release();
  EXPECT_FALSE(on_main_window_event(app, WindowEvent::close_requested));
}

TEST_F(WindowEvents, FocusTakesTheTrayIconDownOnlyWhenThereIsOneAndTheWindowShows) {
  struct Case {
    bool tray, visible;
    std::vector<std::string> calls;
  };
  // No icon, an icon with a hidden window, and an icon with a visible window: only the last asks
  // for hide-tray.
  const Case cases[] = {
      {false, true, {}},
      {true, false, {}},
      {true, true, {"hide-tray"}},
  };
  for (const auto& c : cases) {
    // The fixture's shell is shared across cases, so its log and flags are reset each time.
    shell.calls.clear();
    shell.tray = c.tray;
    shell.visible = c.visible;
    EXPECT_FALSE(on_main_window_event(app, WindowEvent::focused));
    EXPECT_EQ(shell.calls, c.calls) << "tray " << c.tray << ", visible " << c.visible;
  }
}

TEST(TrayRules, MenuHasTheTwoItemsInOrder) {
  EXPECT_EQ(TRAY_ICON_ID, "launcher-tray");
  EXPECT_EQ(TRAY_TOOLTIP, "KAVESK");
  ASSERT_EQ(std::size(TRAY_MENU), 2u);
  EXPECT_EQ(TRAY_MENU[0].id, "open-launcher");
  EXPECT_EQ(TRAY_MENU[0].text, "Открыть лаунчер");
  EXPECT_EQ(TRAY_MENU[1].id, "exit-launcher");
  EXPECT_EQ(TRAY_MENU[1].text, "Выход");
}

TEST(TrayRules, MenuItemsOpenOrExit) {
  RecordingShell shell;
  on_tray_menu_event(shell, "open-launcher");
  on_tray_menu_event(shell, "exit-launcher");
  // The icon's own id and an empty id are not menu items and add no call.
  on_tray_menu_event(shell, "launcher-tray");
  on_tray_menu_event(shell, "");
  EXPECT_THAT(shell.calls, ElementsAre("show", "exit 0"));
}

TEST(TrayRules, OnlyALeftButtonReleaseShowsTheWindow) {
  struct Case {
    TrayIconEvent event;
    bool shows;
  };
  const Case cases[] = {
      {{MouseButton::left, ButtonAction::release}, true},
      {{MouseButton::left, ButtonAction::press}, false},
      {{MouseButton::left, ButtonAction::double_click}, false},
      {{MouseButton::right, ButtonAction::release}, false},
      {{MouseButton::middle, ButtonAction::release}, false},
      {{MouseButton::other, ButtonAction::release}, false},
  };
  for (const auto& c : cases) {
    RecordingShell shell;
    on_tray_icon_event(shell, c.event);
    // Each case gets a fresh shell, so the left-button release is the only one that leaves a
    // single call.
    EXPECT_EQ(shell.calls.size(), c.shows ? 1u : 0u);
  }
}

TEST(HeadlessShellClose, AsksTheWindowEventHandlerFirst) {
  std::vector<nlohmann::json> lines;
  std::mutex mutex;
  // The callback appends under the mutex, and the final check reads `lines` under the same mutex.
  HeadlessShell shell([&](const nlohmann::json& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  });
  bool prevent = true;
  shell.set_window_event_handler([&](WindowEvent event) {
    if (event == WindowEvent::close_requested && prevent) shell.minimize_to_tray();
    return prevent;
  });

  // With `prevent` set, the handler sends the window to the tray and the close is dropped: the
  // window still exists, hidden, with a tray icon.
  shell.close_main_window();
  EXPECT_TRUE(shell.has_main_window());
  EXPECT_TRUE(shell.has_tray_icon());
  EXPECT_FALSE(shell.main_window_visible());

  prevent = false;
  // Once the handler returns false the close proceeds, the window is gone, and the last line
  // written is the close message.
  shell.close_main_window();
  EXPECT_FALSE(shell.has_main_window());
  std::lock_guard lock(mutex);
  EXPECT_EQ(lines.back(), (nlohmann::json{{"shell", "close"}}));
}

}  // namespace
}  // namespace kavesk
