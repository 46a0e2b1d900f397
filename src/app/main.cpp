// The launcher's entry: the start-up steps in their order, then the window layer's loop on the main
// thread for the rest of the process's life.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "account/session.hpp"
#include "app/app_context.hpp"
#include "app/app_state_setup.hpp"
#include "app/context_thread.hpp"
#include "app/launcher_setup.hpp"
#include "app/single_instance.hpp"
#include "app/start_gate.hpp"
#include "app/window_events.hpp"
#include "commands/dispatch.hpp"
#include "core/settings.hpp"
#include "deployment.hpp"
#include "net/http.hpp"
#include "platform/posix/posix_platform.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "update/webview_bootstrap.hpp"

namespace kavesk {
namespace {

constexpr int exit_failed = 101;

// A call from the page: the test build's own probes, else the command table.
// KAVESK_PROBE_BUILD is defined only for the window smoke test's probe programs (tests/window): they
// are this same entry, so the test sees the real start-up order, plus the few hooks it needs to watch
// the page from outside. The launcher that ships is built without them.
void call_command(App& app, const std::string& name, const nlohmann::json& args,
                  std::function<void(InvokeResult)> respond) {
#ifdef KAVESK_PROBE_BUILD
  // The test build's page sends itself events to see them arrive, and reports its findings.
  if (name == "probe_emit") {
    app.shell.emit(args.value("event", ""), args.value("payload", nlohmann::json()));
    respond(nlohmann::json(nullptr));
    return;
  }
  if (name == "probe_report") {
    std::cout << "csp-probe: " << args.value("line", "") << std::endl;
    respond(nlohmann::json(nullptr));
    return;
  }
#endif
  commands::dispatch_command(app, name, args, std::move(respond));
}

AppContext make_app_context() {
  return build_app_context(generated::ui_page(), generated::launcher_icons());
}

// `restart` is set when the launcher is to start again once everything here has been let go.
int launcher_main(bool& restart) {
  net::install_crypto_provider();

  // The context is built on a thread of its own with an 8 MiB stack, as the Windows build must (its
  // main thread has 1 MiB): start-up keeps one order, one set of texts and exit codes on every system.
  std::optional<AppContext> context;
  std::string context_error;
  const auto started = run_on_thread_with_stack(CONTEXT_THREAD_STACK, "app-context", [&] {
    try {
      context = make_app_context();
    } catch (const std::exception& e) {
      context_error = e.what();
    }
  });
  if (!started) {
    std::cerr << "unable to create thread with 8MiB stack\n";
    return exit_failed;
  }
  if (!context) {
    std::cerr << "failed to create the application context: " << context_error << '\n';
    return exit_failed;
  }
  const WindowConfig* main_window = find_main_window(*context);
  if (main_window == nullptr || main_window->class_name.empty()) {
    std::cerr << "missing launcher window class\n";
    return exit_failed;
  }

  platform::PosixPlatform platform;
  SingleInstance instance = SingleInstance::claim(instance_dir(platform));
  if (!instance.is_first()) {
    instance.ask_first_to_show();
    return 0;
  }

  const update::Webview2Bootstrap webview_bootstrap{
      .platform = platform,
      .ask_ok_cancel =
          [](const std::string& text, update::MessageIcon icon) {
            return gtk::ask_ok_cancel(text, icon == update::MessageIcon::error
                                                ? gtk::MessageIcon::error
                                                : gtk::MessageIcon::information);
          },
      .bootstrapper_url = std::string(deployment::webview2BootstrapperUrl),
  };
  if (update::ensure_webview2(webview_bootstrap) == update::StartUp::stop) return 0;

  auto shell = gtk::GtkShell::create(shell_config(*context, *main_window));
  if (!shell) {
    std::cerr << "error while running KAVESK launcher: " << shell.error() << '\n';
    return exit_failed;
  }
  gtk::GtkShell& window = **shell;

  auto state = build_app_state_without_session(platform);
  TaskRunner tasks;
  App app(*state, window, platform, tasks);
  // The page's calls and the setup hook wait until the stored session is in the state. The credential
  // store is asked meanwhile, while the window and its page come up: its service may take a while to
  // answer (or even to start), and the page need not wait for it to load.
  StartGate start_gate;

  bool background_work = true;
#ifdef KAVESK_PROBE_BUILD
  // The test build can leave the background work out, so that nothing but the test sends events.
  background_work = std::getenv("KAVESK_PROBE_NO_BACKGROUND") == nullptr;
#endif
  if (background_work) {
    window.set_setup_hook([&app, &start_gate, self_update = self_update_settings(*context)] {
      start_gate.run_or_hold([&app, self_update] { launcher_setup(app, self_update); });
    });
  }
  window.set_window_event_handler([&app](WindowEvent event) { return on_main_window_event(app, event); });
  window.set_page_end_handler([&app] { commands::page_ended(app); });
  window.set_invoke_handler(
      [&app, &start_gate](const std::string& name, const nlohmann::json& args, auto respond) {
        start_gate.run_or_hold([&app, name, args, respond = std::move(respond)]() mutable {
          call_command(app, name, args, std::move(respond));
        });
      });
  window.set_page_load_hook(gtk::show_loaded_window);
  // The page's storage (an unfinished game download's folder) survives restarts. Its folder is not
  // among the browser-profile leftovers the start-up clean-up removes.
  window.set_page_data_dir(app_data_dir(platform) / "WebView");

  // A later start asks for the window; it is shown even before its page has loaded.
  instance.listen([&window] { window.show_main_window(); });

  // A session that stands in for the stored one: only the test build gives one.
  std::optional<AuthSession> given_session;
#ifdef KAVESK_PROBE_BUILD
  // The test build can play a running game download, to see where a close sends the window.
  CancelSlot::Claim probe_download;
  if (std::getenv("KAVESK_PROBE_GAME_DOWNLOAD") != nullptr) probe_download = app.game_download_slot.claim();
  // The test build can send an event before its page exists, to see that the page still gets it.
  if (const char* early = std::getenv("KAVESK_PROBE_EARLY_EVENT"); early != nullptr) {
    const auto event = nlohmann::json::parse(early, nullptr, false);
    if (event.is_object()) window.emit(event.value("event", ""), event.value("payload", nlohmann::json()));
  }
  // The test build can play work that runs on (an install, a download) and sends its progress, to see
  // it reach a page that loaded again; the work stops as all work does when the launcher ends.
  if (std::getenv("KAVESK_PROBE_WORK") != nullptr) {
    tasks.spawn([&window](std::stop_token stop) {
      std::cout << "csp-probe: work started" << std::endl;
      std::mutex mutex;
      std::condition_variable_any wake;
      for (int n = 1; !stop.stop_requested(); ++n) {
        window.emit("probe:progress", nlohmann::json{{"n", n}});
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, std::chrono::milliseconds(200), [] { return false; });
      }
      std::cout << "csp-probe: work stopped" << std::endl;
    });
  }
  // The test build can lay a child view over its page, a plain area whose click makes its script
  // navigate a moment later, a link below it, and below that an area whose click makes its script
  // click links of its own, at once and a moment later; it reports how each navigation was judged.
  if (std::getenv("KAVESK_PROBE_CHILD_VIEW") != nullptr) {
    (void)window.post_to_main([&window] {
      const std::string page =
          "data:text/html,<body style='margin:0'>"
          "<div style='position:absolute;left:0;top:0;width:300px;height:150px;background:green' "
          "onclick=\"setTimeout(function(){location.href='https://script.example.invalid/'},600)\"></div>"
          "<a href='https://link.example.invalid/' style='position:absolute;left:0;top:150px;width:300px;"
          "height:150px;display:block;background:blue'></a>"
          "<div style='position:absolute;left:0;top:300px;width:300px;height:150px;background:red' "
          "onclick=\"function go(to){var a=document.createElement('a');"
          "a.href='https://scriptlink.example.invalid/'+to;document.body.appendChild(a);a.click()}"
          "go('now');setTimeout(function(){go('later')},600)\"></div></body>";
      const auto shown = window.add_child_view("probe-child", {100, 100, 300, 450}, page,
                                               [](const std::string& url, bool by_player) {
                                                 std::cout << "csp-probe: navigation " << url.substr(0, 40)
                                                           << " by_player " << by_player << std::endl;
                                                 return !url.starts_with("https://");
                                               });
      if (!shown) std::cout << "csp-probe: child view failed: " << shown.error() << std::endl;
    });
  }
  // The test build can sign a player in without a credential store, play the client's download host
  // with a signing key of its own, and fetch the game from a server of its own.
  if (const char* user = std::getenv("KAVESK_PROBE_SESSION"); user != nullptr)
    given_session = AuthSession{"probe-token", user, std::nullopt};
  if (const char* key = std::getenv("KAVESK_PROBE_CLIENT_KEY"); key != nullptr)
    app.client_update_options.manifest.public_key = key;
  if (const char* source = std::getenv("KAVESK_PROBE_GAME_SOURCE"); source != nullptr) {
    const auto given = nlohmann::json::parse(source, nullptr, false);
    if (given.is_object()) {
      app.game_source = [list = given.value("list", ""), base = given.value("base", "")] {
        game::GameSource own;
        own.list_text = list;
        own.base_url = base;
        return own;
      };
    }
  }
  // The test build can run scripts in its page, one a line appended to a file, and reports each value
  // ("script N VALUE", N counting from 1); the line "!views" reports the child views' labels instead.
  if (const char* scripts = std::getenv("KAVESK_PROBE_SCRIPTS"); scripts != nullptr) {
    tasks.spawn([&window, path = std::string(scripts)](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::streamoff read = 0;
      int n = 0;
      while (!stop.stop_requested()) {
        std::ifstream file(path);
        file.seekg(read);
        std::string line;
        while (file.good() && std::getline(file, line) && !file.eof()) {
          read = file.tellg();
          const int number = ++n;
          if (line == "!views") {
            nlohmann::json labels = window.child_view_labels();
            std::cout << "csp-probe: script " << number << " " << labels.dump() << std::endl;
            continue;
          }
          window.run_page_script(line, [number](const std::string& value) {
            std::cout << "csp-probe: script " << number << " " << value << std::endl;
          });
        }
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
      }
    });
  }
#endif
  std::jthread session_reader([&window, &platform, &state = *state, &start_gate, given_session] {
    auto session = given_session ? given_session : account::load_stored_session(platform);
    (void)window.post_to_main([&state, &start_gate, session = std::move(session)]() mutable {
      {
        std::lock_guard lock(state.session_lock);
        state.session_value = std::move(session);
      }
      start_gate.open();
    });
  });
  const int code = window.run();
  instance.stop_listening();
  // Whatever still runs (a launch, an update) is abandoned with the application.
  tasks.shutdown();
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
    // The single-instance lock and the window are gone by now, so the new run is the first one.
    const auto restarted =
        kavesk::platform::restart_program(program, std::vector<std::string>(argv, argv + argc));
    std::cerr << "failed to restart KAVESK launcher: " << restarted.error() << '\n';
  }
  return code;
}
