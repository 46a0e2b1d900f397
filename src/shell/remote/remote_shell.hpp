#pragma once
// The window as the work's process sees it when the window runs in a process of its own.
//
// Why two processes: a window library (GTK, WebKitGTK, a graphics driver) may abort the process that
// hosts it ("readPIDFromPeer: Unexpected short read from PID socket" when a new web process dies
// young). The work (state, settings, commands, downloads, installs, moves, the launch, the
// single-instance lock) therefore lives in a process that loads no window library, and the window
// (GTK, WebKitGTK, tray, dialogs, child views) in a child process it starts and starts again.
//
// The shape: this shell keeps the page's protocol (the bridge: calls, held events, the page count)
// and the rule for a page that ends too often; the window's process is a thin relay around the GTK
// shell. Between them runs one socket pair, inherited by the window's process, carrying JSON objects
// one a line (line_link.hpp), each named by its "op":
//
//   work -> window                              window -> work
//   event {id, script}     run an event          hello {visible, tray}   the window is up
//   answer {id, value|error} a call's answer     call {id, call}         a page's command call
//   show, minimize, close, to_tray, hide_tray    page {state}            "loading", "listening"
//   exit                   the player's quit     page_ended {id}         asks whether to load again
//   dialog {id, kind, title, filters}            window {event, visible, tray}  close, focus
//                                                place {place, visible, tray}  where the window is now
//   add_view {id, label, rect, url}              navigate {id, label, url, by_player}
//   close_view {label}                           quit {code}             the window's loop ended
//   script {id, script}    (the test build)      reply {id, ...}         an answer to a question
//   ping {id}              does the window answer in_place               out of its staging, in its
//   reply {id, value}      an answer to a question of the window       place, its page drawn there
//   reload                 the page loads again  unshown {error}         its screen cannot be opened
//
// The names, keys and compared values are window_ops.hpp's; a message of a name the other end does
// not know is logged and dropped.
//
// A question ("id") is answered once by a "reply" with its id; each side counts its own ids. The
// window's process ending with no "quit" (a crash, SIGABRT, SIGKILL) is no quit of the player's: the
// page it showed ended (the bridge holds events for the next, the page-end handler runs, its child
// views, dialogs and waiting questions end unanswered), the end counts towards the give-up rule with
// the page's own ends, and a new window's process comes up and takes the running work over as a
// reloaded page does. It comes up where the one before was last (shell/tray.hpp, WindowPlace): on the
// screen, minimised, or in the tray. A window that answers nothing (no hello within its deadline, or
// no reply to a ping within its own) is ended at once and counts as a window's end. Past the rule,
// whether the last end was the window's or its page's, the window is let go and a box of a window
// process started for it asks the player to try again (a new window, the count starts afresh) or to
// close the launcher. A box that cannot be shown is no answer (most likely there is no display): the
// work goes on, new windows are tried again after growing pauses (one schedule, started again by a
// later start's ask, which tries at once), and the launcher ends only once it holds nothing a player
// would lose.
//
// A later start names the display it runs on (display.hpp), and hears back whether a window came up
// there. A window is started there at once, beside the one up. Once it has said its first word it takes
// the work over as after a window's end (no end that counts towards the box), while the one before stays
// on its screen, its page no longer the work's, until the new one is in its place with its page drawn:
// only then is the one before let go, the later start hears the window is shown there, and from then on
// every window and box starts on its display. One that cannot come up there (no server behind the name,
// an end or silence before it is in its place) is let go, and the window stays where it is: the one
// before, if the new one had taken the work over, loads its page again as a reloaded page does. A start
// from a terminal that kept a stale name never takes the window from the player, nor ends the launcher.
// One screen is tried at a time: a start naming another screen meanwhile waits for the try to end and
// then hears what came of its own screen; a start naming the screen the window is on ends the try.
// A box up on one screen stays up until a box has come up on a later start's screen (it stayed up a
// moment, or was answered there); only then is the first ended, and the question is there. A screen that
// cannot show the box leaves it where it is, waiting for the player's answer.
//
// A window's process that cannot open its screen says so ("unshown") rather than printing it: the work
// says it on its terminal once, however many windows it tries meanwhile, and not at all for a later
// start's screen, whose start hears it itself.
//
// The work's main thread is this shell's loop (run()); a dialog or a child view asked for on it
// waits in a loop of its own, so events and calls keep flowing meanwhile, as under GTK's dialogs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/unique_fd.hpp"
#include "shell/main_tasks.hpp"
#include "shell/page_delivery.hpp"
#include "shell/page_ends.hpp"
#include "shell/remote/display.hpp"
#include "shell/remote/line_link.hpp"
#include "shell/remote/window_ops.hpp"
#include "shell/shell.hpp"
#include "shell/tray.hpp"

namespace kavesk {

// A window's process as started: the work's end of its socket, and how to let the process go once
// the link is closed: given up to the wait to end, then made to, and reaped (nothing in the tests,
// whose window is a thread at the other end).
struct WindowProcess {
  UniqueFd link;
  std::function<void(std::chrono::steady_clock::duration wait)> let_go;
};

// What the player answered in the box shown when the window keeps ending.
enum class WindowLostAnswer { try_again, quit, none };

// How long the work waits on a window before it takes it for lost, and how it tries again when no
// window can be shown.
struct WindowDeadlines {
  // From a window's start to its hello: its process builds the page's context and starts GTK first.
  std::chrono::milliseconds hello{std::chrono::seconds(30)};
  // A window that is up is asked this often whether it still answers, and must answer within
  // `answer`. Its answer comes from its main loop, which nothing holds for long.
  std::chrono::milliseconds ping_every{std::chrono::seconds(5)};
  std::chrono::milliseconds answer{std::chrono::seconds(15)};
  // Without a display: the pause before the first try of a new window, doubled after each try that
  // fails, up to the longest.
  std::chrono::milliseconds first_retry{std::chrono::seconds(1)};
  std::chrono::milliseconds longest_retry{std::chrono::seconds(60)};
  // A box still up this long after it was started is taken as shown: one that cannot reach its
  // display ends at once.
  std::chrono::milliseconds box_shown{std::chrono::seconds(2)};
};

class RemoteShell final : public Shell {
 public:
  // Starts a window's process on `display` whose window goes to `place` once its page has painted.
  using StartWindow = std::function<Result<WindowProcess>(WindowPlace place, const DisplayEnv& display)>;
  // Shows the box on `display` and waits for its answer (none: it could not be shown); runs on a
  // thread of its own, so the work goes on meanwhile. Once `stop` is asked for (the question went to
  // another screen) the box is ended, and what it gives is not heard.
  using AskWindowLost = std::function<WindowLostAnswer(const DisplayEnv& display, std::stop_token stop)>;
  // Hears what came of a later start's ask for the window; on the work's main thread.
  using ShowAnswered = std::function<void(const ShowAnswer& answer)>;

  RemoteShell(StartWindow start_window, AskWindowLost ask_window_lost, WindowDeadlines deadlines = {},
              PageEnds::Clock clock = std::chrono::steady_clock::now);
  ~RemoteShell() override;

  // --- start-up registers these before run
  void set_setup_hook(std::function<void()> hook);
  void set_invoke_handler(InvokeHandler handler);
  // Tells whether the work holds nothing a player would lose by the launcher's end (no work runs, no
  // end waits to be shown). Once that is so and no window can be shown, the launcher ends; without
  // it, the launcher waits for a window for as long as it runs.
  void set_idle_check(std::function<bool()> nothing_to_lose);
  // Starts the window, runs the setup hook once the loop runs, and runs the loop until the
  // application exits; gives the exit code. When the first window cannot come up at all (no display),
  // or no window can be shown and nothing is left to lose, the launcher ends with NO_WINDOW_EXIT_CODE.
  int run();
  // A later start asks for the window on the display it runs on (empty: wherever the window is);
  // `answered` hears whether it was shown there, once that is known. Any thread.
  void show_on(DisplayEnv display, ShowAnswered answered = nullptr);
  bool restart_requested() const { return restart_requested_; }
  // Runs a script in the page and hands its value as JSON text (or "error: " and why) to `done` on
  // the main thread. For the test build.
  void run_page_script(const std::string& script, std::function<void(std::string)> done);

  void emit(std::string_view event, const nlohmann::json& payload) override;
  Status post_to_main(std::function<void()> task) override;

  bool has_main_window() override;
  void show_main_window() override;
  void minimize_main_window() override;
  void close_main_window() override;
  void minimize_to_tray() override;
  bool main_window_visible() override;
  bool has_tray_icon() override;
  void hide_tray_icon() override;
  void set_window_event_handler(WindowEventHandler handler) override;
  void set_page_end_handler(std::function<void()> handler) override;
  void exit(int code) override;
  void restart() override;

  std::optional<std::filesystem::path> pick_folder(const std::string& title) override;
  std::optional<std::filesystem::path> pick_file(const std::string& title,
                                                 const std::vector<FileFilter>& filters) override;

  Status add_child_view(const std::string& label, const LogicalRect& rect, const std::string& url,
                        NavigationHandler on_navigation) override;
  void close_child_view(const std::string& label) override;
  std::vector<std::string> child_view_labels() override;

 private:
  using Reply = std::function<void(std::optional<nlohmann::json> reply)>;
  struct Question {
    std::uint64_t window = 0;
    Reply reply;
  };
  enum class WindowState { none, starting, up, asking };

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // Runs what is posted and the timers that fall due, until the queue closes; one turn of the loop.
  bool turn();
  // A timer of the main thread: `task` runs there once `wait` has passed (unless the loop ends first).
  void after(std::chrono::milliseconds wait, std::function<void()> task);
  // Starts a window at `place`, or where the last one was.
  void start_window(std::optional<WindowPlace> place);
  // The link to the window `window` over its end of the socket: what it says is received, its end
  // reaches the main thread.
  std::unique_ptr<LineLink> link_to(std::uint64_t window, UniqueFd socket);
  // Reader thread of the window `window`.
  void received(std::uint64_t window, nlohmann::json message);
  // Main thread.
  void handle(std::uint64_t window, const nlohmann::json& message);
  // Takes what a message of the window says of the window itself: whether it is visible, its tray
  // icon, and its place when the message names one.
  void mirror(const nlohmann::json& message);
  // The navigator's thread: decides the child views' navigations in the order asked, each replied to
  // when decided.
  void decide_navigations(std::stop_token stop);
  void decide_navigation(std::uint64_t window, const nlohmann::json& message);
  // A later start's ask, on the main thread: waits while another screen is tried.
  void ask_for_window(DisplayEnv display, ShowAnswered answered);
  // The asks that waited for a try to end, one after another, until one starts a try of its own.
  void next_ask();
  // A later start names no other screen than the one the window is on (or none): it is shown there.
  void show_here(ShowAnswered answered);
  // Waits for a handler still running; what waits is dropped.
  void stop_navigations();
  // Asks the window whether it still answers, again and again while it is the one up.
  void ping(std::uint64_t window);
  // The window's link closed: its process is ending or gone.
  void window_ended(std::uint64_t window);
  // The window said nothing within its deadline: its process is ended at once.
  void answers_nothing(std::uint64_t window);
  // Every way a window is lost ends here: its page ended, and the end counts towards the box.
  void window_lost(std::uint64_t window, bool ended_by_work);
  // How a window was lost, for what follows its loss.
  struct Loss {
    bool said_hello = false;
    bool ended_by_work = false;
  };
  // After a loss: a new window, the box, or the launcher's end when no window has ever come up.
  void go_on_after(Loss loss);
  // The page of the window that is up ended too often: the window is let go and the player asked.
  void give_up_on(std::uint64_t window);
  void page_ended();
  // Counts one end of the window or its page: a new window comes, or the player is asked.
  void count_end();
  // Shows the box (after `before` has run, off the main thread) and acts on its answer.
  void ask_player(std::function<void()> before = nullptr);
  // The same on `display`, in place of any box up: that one is ended, and its answer not heard.
  void show_box(DisplayEnv display, std::function<void()> before);
  // Starts the thread of the box `box` on `display`.
  std::jthread box_thread(std::uint64_t box, DisplayEnv display, std::function<void()> before);
  // A box is tried on a later start's screen, beside the one up.
  void try_box(DisplayEnv display, ShowAnswered answered);
  // The box tried there came up: the one up before is ended, and the question is there.
  void tried_box_came_up();
  // Ends the box up now: its answer is no longer heard.
  void end_box();
  // The box's process starts: one still up a moment later is taken as shown.
  void box_started(std::uint64_t box);
  void box_answered(std::uint64_t box, WindowLostAnswer answer);
  // The box up was answered (none: it could not be shown).
  void act_on_answer(WindowLostAnswer answer);
  // No window can be shown: the launcher ends once it holds nothing to lose, else a new window is
  // tried after a pause longer than the last.
  void try_again_later();
  // A window is tried at once, and the schedule of tries starts again from its first pause: the
  // tries of the schedule before are dropped.
  void try_now(WindowPlace place);
  // A window is started on the display a later start named, beside the one up (if any).
  void try_display(DisplayEnv display, ShowAnswered answered);
  // The window tried there said its first word: it takes the work over, and the one up stays on its
  // screen until the new one is in its place.
  void tried_came_up();
  // It could not come up there: it is let go, and the window stays where it is.
  void tried_failed();
  // The window that took the work over is in its place: the one before is let go.
  void arrived();
  // It was lost (or took too long) before it was in its place: it is let go, and the one before
  // takes the work back.
  void arrival_failed(std::uint64_t window);
  // The window kept on its screen during a move takes the work back: its page loads again.
  void bring_back_leaving();
  // Says on the terminal that no window could be shown, unless that was the last thing said of it.
  void say_no_window(const std::string& line);
  // No longer asked for (a later start named another screen, or the launcher ends): it is let go.
  void let_tried_go();
  // Takes the window's link (closed once dropped) and its process's let-go; none when `window` is
  // not the one up.
  struct Taken {
    std::unique_ptr<LineLink> link;
    std::function<void(std::chrono::steady_clock::duration)> let_go;
  };
  std::optional<Taken> take_window(std::uint64_t window);
  // Sends to the window that is up now; false when there is none.
  bool send(const nlohmann::json& message);
  bool send_to(std::uint64_t window, const nlohmann::json& message);
  // Moves the window's place and sends what moves the window there.
  void send_to_place(WindowPlace place, const nlohmann::json& message);
  // Sends a question; `reply` hears its reply, or none when the window ends first. Any thread.
  void ask(nlohmann::json question, Reply reply);
  // The same, waiting for the reply; on the main thread the loop runs meanwhile.
  std::optional<nlohmann::json> ask_and_wait(nlohmann::json question);
  void drop_questions(std::optional<std::uint64_t> window);
  // The link closes (the window hears its end), questions end unanswered, and the window's process is
  // given a moment to end before it is made to, then reaped.
  void let_window_go();
  using LetGo = std::function<void(std::chrono::steady_clock::duration)>;
  // A window is let go in one order: its process first, given `wait` to end (told to, or at once), and
  // only then its link. A link whose far end is stopped would give what waits to go to it the whole
  // stall deadline; once the process is gone, the link's end is heard at once.
  static void end_window(LetGo let_go, std::unique_ptr<LineLink> link,
                         std::chrono::steady_clock::duration wait);
  // Tells each start that waits what came of its ask; once.
  static void tell(std::vector<ShowAnswered>& waiting, const ShowAnswer& answer);
  void run_event_script(const std::string& script, std::function<void(bool ran)> done);

  const StartWindow start_window_;
  const AskWindowLost ask_window_lost_;
  const WindowDeadlines deadlines_;
  const PageEnds::Clock clock_;
  std::function<bool()> nothing_to_lose_;
  std::thread::id main_thread_;
  MainTasks main_tasks_;

  std::function<void()> setup_hook_;
  WindowEventHandler window_events_;
  std::function<void()> page_end_handler_;

  // Main thread only.
  WindowState state_ = WindowState::none;
  std::function<void(std::chrono::steady_clock::duration)> let_window_process_go_;
  bool ever_up_ = false;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  // The pings sent to the window that is up, and the last of them it answered.
  std::uint64_t pings_sent_ = 0;
  std::uint64_t pings_answered_ = 0;
  // No window could be shown (its box neither): windows are tried again until one comes up.
  bool retrying_ = false;
  std::chrono::milliseconds retry_pause_{0};
  // The schedule of tries that is current: a try set by an earlier one is dropped when it falls due.
  std::uint64_t retry_schedule_ = 0;
  // The session every window and box starts in: the launcher's own, then that of the last start whose
  // screen showed a window (or answered the box).
  DisplayEnv display_;
  // A window started on a later start's screen that has not said its first word yet; the starts that
  // wait to hear of it.
  struct Tried {
    std::uint64_t window = 0;
    DisplayEnv display;
    std::unique_ptr<LineLink> link;
    std::function<void(std::chrono::steady_clock::duration)> let_go;
    std::vector<ShowAnswered> waiting;
  };
  std::optional<Tried> tried_;
  // The window tried on a later start's screen that took the work over and is not yet in its place there,
  // and the starts that wait to hear it is. No member defaults: it is always made whole.
  struct Arrival {
    std::uint64_t window;
    DisplayEnv display;
    std::vector<ShowAnswered> waiting;
  };
  std::optional<Arrival> arriving_;
  // The window that was up when the arriving one took the work over: it stays on its screen until the
  // arriving one is in its place, and takes the work back if that one is not.
  struct Leaving {
    std::uint64_t window;
    std::unique_ptr<LineLink> link;
    std::function<void(std::chrono::steady_clock::duration)> let_go;
    WindowPlace place;
    bool visible;
    bool tray;
  };
  std::optional<Leaving> leaving_;
  // The later starts' asks that wait while a screen is tried, in the order they came.
  std::deque<std::pair<DisplayEnv, ShowAnswered>> waiting_asks_;
  // A box tried on a later start's screen beside the one up, and the starts that wait to hear of it.
  struct BoxTry {
    std::uint64_t box;
    DisplayEnv display;
    std::vector<ShowAnswered> waiting;
    std::jthread thread;
  };
  std::optional<BoxTry> box_tried_;
  // The last line said on the terminal of a window that could not be shown; cleared once one is up.
  std::string said_no_window_;
  // The window up was lost while one was tried: what follows waits for the tried one.
  std::optional<Loss> loss_waits_;
  // The starts that wait for the next window to come up.
  std::vector<ShowAnswered> next_window_waiting_;
  // The boxes started (counted from 1), the box up now (0: none), where, and the starts that wait to
  // hear it came up there.
  std::uint64_t boxes_ = 0;
  std::uint64_t box_ = 0;
  DisplayEnv box_display_;
  bool box_shown_ = false;
  std::vector<ShowAnswered> box_waiting_;
  // Boxes ended for a box on another screen; their threads end once their box has.
  std::vector<std::jthread> boxes_ended_;
  bool exiting_ = false;
  int exit_code_ = 0;
  std::jthread asking_;
  std::atomic<bool> restart_requested_{false};

  // The window that is up now, counted from 1 (0: none); its link. The link is destroyed off the lock, since
  // its reader may be waiting for the lock to send.
  std::mutex link_mutex_;
  std::uint64_t window_ = 0;
  std::uint64_t windows_started_ = 0;
  std::unique_ptr<LineLink> link_;

  std::mutex questions_mutex_;
  std::uint64_t next_question_ = 1;
  std::map<std::uint64_t, Question> questions_;

  // What the window last said of itself, and the child views it shows with their handlers. The place
  // outlives the window: the next one starts there. What the work asks of the window (show it, send
  // it away) moves the place at once, so that a window ending before it has done so does not undo it.
  std::mutex mirror_mutex_;
  bool visible_ = false;
  bool tray_ = false;
  WindowPlace place_ = WindowPlace::screen;
  std::vector<std::string> labels_;
  std::map<std::string, NavigationHandler> navigation_;

  struct Navigation {
    std::uint64_t window = 0;
    nlohmann::json message;
  };
  std::mutex navigations_mutex_;
  std::condition_variable_any navigations_wake_;
  std::deque<Navigation> navigations_;
  // After what it reaches above.
  std::jthread navigator_{[this](std::stop_token stop) { decide_navigations(std::move(stop)); }};

  std::mutex ends_mutex_;
  // Made afresh when the player asks to try again.
  std::optional<PageEnds> ends_;

  // Last: its deliveries reach the members above.
  PageDelivery delivery_;
  PageBridge& bridge_ = delivery_.bridge();
};

// The window's program's own descriptor for its socket, and its argument naming it.
inline constexpr int WINDOW_LINK_FD = 3;
inline constexpr std::string_view WINDOW_LINK_ARG = "--link=3";

// What the box says when the window keeps ending, and its two answers. Closing it is closing the
// launcher: without a window the player could reach the work only by starting the launcher again.
inline constexpr const char* WINDOW_LOST_TEXT =
    "Окно лаунчера несколько раз подряд завершилось с ошибкой. Загрузки и установки при этом не "
    "прерывались. Открыть окно снова или закрыть лаунчер?";
inline constexpr const char* WINDOW_LOST_RETRY = "Открыть окно снова";
inline constexpr const char* WINDOW_LOST_QUIT = "Закрыть лаунчер";
// The exit code of a launcher that cannot be built or run, for both programs: most often no window
// can come up (the first could not, or none can be shown and the work holds nothing to lose), and the
// window's program gives it when it cannot build its window.
inline constexpr int NO_WINDOW_EXIT_CODE = 101;
// The box's exit codes for its answers, and for a box that could not be shown (no display), which is
// no answer of the player's.
inline constexpr int WINDOW_LOST_RETRY_CODE = 10;
inline constexpr int WINDOW_LOST_QUIT_CODE = 11;
inline constexpr int WINDOW_LOST_UNSHOWN_CODE = 12;

}  // namespace kavesk
