// The launcher's entry: the start-up steps in their order, then the work's loop on the main thread for
// the rest of the process's life. This process loads no window library: the window runs in a process
// of its own (the program beside this one, see shell/remote/remote_shell.hpp), which this one starts,
// and starts again when a library aborts it.

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "account/session.hpp"
#include "app/app_context.hpp"
#include "app/app_state_setup.hpp"
#include "app/context_thread.hpp"
#include "app/data_folder.hpp"
#include "app/kept_ends.hpp"
#include "app/launcher_setup.hpp"
#include "app/single_instance.hpp"
#include "app/start_gate.hpp"
#include "app/window_events.hpp"
#include "commands/dispatch.hpp"
#include "core/settings.hpp"
#include "deployment.hpp"
#include "net/http.hpp"
#include "platform/posix/posix_platform.hpp"
#include "shell/remote/remote_shell.hpp"
#include "update/webview_bootstrap.hpp"
#ifdef KAVESK_PROBE_BUILD
#include "app/test_hooks.hpp"
#endif

namespace kavesk {
namespace {

// A call from the page: the test build's own probes (app/test_hooks.hpp), else the command table.
void call_command(App& app, const std::string& name, const nlohmann::json& args,
                  std::function<void(InvokeResult)> respond) {
#ifdef KAVESK_PROBE_BUILD
  if (probe::answer_call(app, name, args, respond)) return;
#endif
  commands::dispatch_command(app, name, args, std::move(respond));
}

AppContext make_app_context() {
  return build_app_context(generated::ui_page(), generated::launcher_icons());
}

// How long a later start waits to hear whether the window came up on its screen: a window there starts
// its process, GTK and the page's context first, seconds under load, and is given the window's whole
// deadline for its first word (RemoteShell's WindowDeadlines::hello) before it is taken for lost.
constexpr auto later_start_wait = std::chrono::seconds(60);

// The box asked when the window keeps ending, on `display`: the window program's answer, or none when
// it could not be shown or it was ended (`stop`: its question went to another screen).
WindowLostAnswer ask_window_lost(const platform::JudgedProgram& window_program, const DisplayEnv& display,
                                 std::stop_token stop) {
  // Started with a link the box never reads, for its process's id: it is ended when its question goes.
  auto box = platform::start_linked_program(window_program, {"--box=window-lost"}, WINDOW_LINK_FD, display);
  if (!box) return WindowLostAnswer::none;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(box->pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return WindowLostAnswer::none;
    if (done == box->pid) {
      if (!WIFEXITED(status)) return WindowLostAnswer::none;
      if (WEXITSTATUS(status) == WINDOW_LOST_RETRY_CODE) return WindowLostAnswer::try_again;
      if (WEXITSTATUS(status) == WINDOW_LOST_QUIT_CODE) return WindowLostAnswer::quit;
      return WindowLostAnswer::none;
    }
    if (stop.stop_requested()) {
      platform::end_child(box->pid, std::chrono::seconds(0));
      return WindowLostAnswer::none;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The application context, built on a thread of its own with an 8 MiB stack, as the Windows build
// must (its main thread has 1 MiB): start-up keeps one order, one set of texts and exit codes on every
// system. The context must name the main window's class, which a later start's look-up needs.
Result<AppContext> build_context() {
  std::optional<AppContext> context;
  std::string context_error;
  const auto started = run_on_thread_with_stack(CONTEXT_THREAD_STACK, "app-context", [&] {
    try {
      context = make_app_context();
    } catch (const std::exception& e) {
      context_error = e.what();
    }
  });
  if (!started) return fail("unable to create thread with 8MiB stack");
  if (!context)
    return fail("Лаунчер KAVESK не запускается: не удалось собрать описание приложения: " + context_error);
  const WindowConfig* main_window = find_main_window(*context);
  if (main_window == nullptr || main_window->class_name.empty()) return fail("missing launcher window class");
  return std::move(*context);
}

// The data folder taken and the single-instance guard claimed in the folder for it: a start without
// the guard could run beside another and undo its work.
Result<SingleInstance> take_single_instance(const platform::PosixPlatform& platform) {
  if (auto taken = take_data_folder(platform); !taken) return fail(taken.error());
  auto guard_dir = instance_dir(platform);
  if (!guard_dir)
    return fail("Лаунчер KAVESK не запускается: папка для отметки о его запуске " + guard_dir.error() + ".");
  auto claimed = SingleInstance::claim(std::move(*guard_dir), instance_name(platform));
  if (!claimed)
    return fail("Лаунчер KAVESK не запускается: не удалось занять отметку о запуске " + claimed.error() +
                ".");
  return claimed;
}

// The window's program sits beside this one and carries this one's name. It runs as the player with
// the window's end of the work's link, so it is judged once, here, as the client is, and held: every
// window, box and question starts from that very file, whatever is at its name later. Without it
// there is no window to say anything in.
Result<platform::JudgedProgram> judge_window_program() {
  const auto program = platform::this_program_path();
  auto judged = platform::judge_program(program.parent_path() / (program.filename().string() + "-window"));
  if (!judged)
    return fail("Лаунчер KAVESK не запускается: его программа окна не прошла проверку: " + judged.error());
  return judged;
}

// Whether the web-view runtime is there, or the player let it be installed; its questions are asked in
// boxes of the window program's.
bool webview_ready(platform::PosixPlatform& platform, const platform::JudgedProgram& window_program) {
  const update::Webview2Bootstrap webview_bootstrap{
      .platform = platform,
      .ask_ok_cancel =
          [&window_program](const std::string& text, update::MessageIcon icon) {
            const std::string kind = icon == update::MessageIcon::error ? "error" : "information";
            const auto answer = platform::run_program(window_program, {"--ask-ok-cancel=" + kind, text});
            return answer && *answer == 0;
          },
      .bootstrapper_url = std::string(deployment::webview2BootstrapperUrl),
  };
  return update::ensure_webview2(webview_bootstrap) != update::StartUp::stop;
}

// Each window, and the box asked when windows keep ending, starts from the judged window program on the
// display it is asked for.
RemoteShell::StartWindow window_starter(const platform::JudgedProgram& window_program,
                                        const platform::PosixPlatform& platform) {
  // The page's storage (an unfinished game download's folder) survives restarts. Its folder is not
  // among the browser-profile leftovers the start-up clean-up removes.
  std::string page_data = "--page-data=" + (app_data_dir(platform) / "WebView").string();
  return [&window_program, page_data = std::move(page_data)](
             WindowPlace place, const DisplayEnv& display) -> Result<WindowProcess> {
    auto started = platform::start_linked_program(
        window_program,
        {std::string(WINDOW_LINK_ARG), page_data, "--start=" + std::string(place_name(place))},
        WINDOW_LINK_FD, display);
    if (!started) return fail(started.error());
    return WindowProcess{std::move(started->link),
                         [pid = started->pid](auto wait) { platform::end_child(pid, wait); }};
  };
}

// The hooks through which everything later enters the work: the setup hook, the window's events, the
// page's calls (held until the stored session is in the state), and a later start's ask for the window.
void connect_window(RemoteShell& window, App& app, StartGate& start_gate, SingleInstance& instance,
                    const AppContext& context) {
  bool background_work = true;
#ifdef KAVESK_PROBE_BUILD
  background_work = probe::background_work();
#endif
  if (background_work) {
    window.set_setup_hook([&app, &start_gate, self_update = self_update_settings(context)] {
      start_gate.run_or_hold([&app, self_update] { launcher_setup(app, self_update); });
    });
  }
  window.set_window_event_handler([&app](WindowEvent event) { return on_main_window_event(app, event); });
  window.set_page_end_handler([&app] { commands::page_ended(app); });
  // With no window to show, the launcher may end only where that loses nothing: no work of the
  // player's runs. The ends no page has shown are kept for the next start.
  window.set_idle_check([&app] { return !app.work.holds_players_work(); });
  window.set_invoke_handler(
      [&app, &start_gate](const std::string& name, const nlohmann::json& args, auto respond) {
        start_gate.run_or_hold([&app, name, args, respond = std::move(respond)]() mutable {
          call_command(app, name, args, std::move(respond));
        });
      });
  // A later start asks for the window on its display; it is shown even before its page has loaded, and
  // the later start hears where it came up.
  instance.listen([&window](DisplayEnv display, SingleInstance::Answer answer) {
    window.show_on(std::move(display), std::move(answer));
  });
}

// The stored session, read while the window and its page come up: the credential store's service may
// take a while to answer (or even to start), and the page need not wait for it to load. The page's
// calls and the setup hook wait until it is in the state.
std::jthread read_stored_session(RemoteShell& window, platform::PosixPlatform& platform, AppState& state,
                                 StartGate& start_gate, std::optional<AuthSession> given_session) {
  return std::jthread([&window, &platform, &state, &start_gate, given_session = std::move(given_session)] {
    auto session = given_session ? given_session : account::load_stored_session(platform);
    (void)window.post_to_main([&state, &start_gate, session = std::move(session)]() mutable {
      {
        std::lock_guard lock(state.session_lock);
        state.session_value = std::move(session);
      }
      start_gate.open();
    });
  });
}

// `restart` is set when the launcher is to start again once everything here has been let go.
int launcher_main(bool& restart) {
  net::install_crypto_provider();
  auto context = build_context();
  if (!context) {
    std::cerr << context.error() << '\n';
    return NO_WINDOW_EXIT_CODE;
  }

  platform::PosixPlatform platform;
  auto claimed = take_single_instance(platform);
  if (!claimed) {
    std::cerr << claimed.error() << '\n';
    return NO_WINDOW_EXIT_CODE;
  }
  SingleInstance& instance = *claimed;
  if (!instance.is_first()) {
    // The player started it from a terminal to see the window: the terminal says what came of it.
    std::cout << later_start_text(instance.ask_first_to_show(later_start_wait)) << std::endl;
    return 0;
  }
  // Only the first launcher writes in the data folder (a later start hands over and ends), so what a
  // kill left of an earlier launcher's save is nobody's now.
  remove_unfinished_settings_saves(platform);

  const auto window_program = judge_window_program();
  if (!window_program) {
    std::cerr << window_program.error() << '\n';
    return NO_WINDOW_EXIT_CODE;
  }
  if (!webview_ready(platform, *window_program)) return 0;

  RemoteShell window(window_starter(*window_program, platform),
                     [&window_program](const DisplayEnv& display, std::stop_token stop) {
                       return ask_window_lost(*window_program, display, std::move(stop));
                     });
  auto state = build_app_state_without_session(platform);
  TaskRunner tasks;
  App app(*state, window, platform, tasks);
  // What a launcher that could show no window left unshown, this one's page shows.
  take_kept_ends(platform, app.work);
  StartGate start_gate;
  connect_window(window, app, start_gate, instance, *context);

  // A session that stands in for the stored one: only the test build gives one.
  std::optional<AuthSession> given_session;
#ifdef KAVESK_PROBE_BUILD
  const probe::Started probes = probe::start(app, window);
  given_session = probes.session;
#endif
  const std::jthread session_reader =
      read_stored_session(window, platform, *state, start_gate, given_session);
  const int code = window.run();
  instance.stop_listening();
  // Whatever still runs (a launch, an update) is abandoned with the application.
  tasks.shutdown();
  if (code == NO_WINDOW_EXIT_CODE) keep_unshown_ends(platform, app.work);
  restart = window.restart_requested();
  return code;
}

}  // namespace
}  // namespace kavesk

int main(int argc, char** argv) {
  const auto program = kavesk::platform::this_program_path();
  bool restart = false;
  const int code = kavesk::launcher_main(restart);
  if (restart) {
    // The single-instance lock and the window are gone by now, so the new run is the first one. What
    // the update left at the program's place starts only once it passes the window program's judgement.
    const auto restarted =
        kavesk::platform::restart_program(program, std::vector<std::string>(argv, argv + argc));
    std::cerr << "Не удалось перезапустить лаунчер KAVESK: " << restarted.error() << '\n';
  }
  return code;
}
