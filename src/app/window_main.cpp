// The launcher's window: its own process, started by the launcher's work (shell/remote/remote_shell.hpp)
// with the socket it talks through, or for one box the work needs an answer to.
//
//   --link=3 [--page-data=DIR] [--start=screen|minimized|tray]
//                                     the window, talking to the work through descriptor 3; once its
//                                     page has painted it goes to the place named (the screen unless told)
//   --box=window-lost                 the box shown when the window keeps ending; exits with its answer,
//                                     or with its own code when it cannot be shown
//   --ask-ok-cancel=error|information TEXT   a box with OK and Cancel; exits 0 for OK, 1 otherwise

#include <fcntl.h>

#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_context.hpp"
#include "app/context_thread.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/window_relay.hpp"
#include "shell/remote/remote_shell.hpp"

namespace kavesk {
namespace {

std::optional<std::string_view> option(std::string_view arg, std::string_view name) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return std::nullopt;
  return arg.substr(name.size() + 1);
}

int window_main(UniqueFd link, std::optional<std::string> page_data, WindowPlace start) {
  std::optional<AppContext> context;
  std::string context_error;
  const auto started = run_on_thread_with_stack(CONTEXT_THREAD_STACK, "app-context", [&] {
    try {
      context = build_app_context(generated::ui_page(), generated::launcher_icons());
    } catch (const std::exception& e) {
      context_error = e.what();
    }
  });
  if (!started || !context) {
    std::cerr << "failed to create the application context: " << context_error << '\n';
    return NO_WINDOW_EXIT_CODE;
  }
  const WindowConfig* main_window = find_main_window(*context);
  if (main_window == nullptr) return NO_WINDOW_EXIT_CODE;
  auto shell = gtk::GtkShell::create(shell_config(*context, *main_window));
  if (!shell) {
    std::cerr << "Окно лаунчера KAVESK не открылось: " << shell.error() << '\n';
    return NO_WINDOW_EXIT_CODE;
  }
  gtk::GtkShell& window = **shell;
  window.set_page_load_hook(gtk::show_loaded_window);
  if (page_data) window.set_page_data_dir(*page_data);
  window.set_start_place(start);
  gtk::WindowRelay relay(window, std::move(link));
  return relay.run();
}

}  // namespace
}  // namespace kavesk

int main(int argc, char** argv) {
  using namespace kavesk;
  std::optional<std::string> page_data;
  WindowPlace start = WindowPlace::screen;
  bool linked = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == WINDOW_LINK_ARG) linked = true;
    if (auto dir = option(arg, "--page-data")) page_data = std::string(*dir);
    if (auto place = option(arg, "--start")) {
      const auto named = place_named(*place);
      if (!named) {
        std::cerr << "no such place for the window: " << *place << '\n';
        return 2;
      }
      start = *named;
    }
    if (option(arg, "--box") == "window-lost") {
      const auto retry = gtk::ask_retry(WINDOW_LOST_TEXT, WINDOW_LOST_RETRY, WINDOW_LOST_QUIT);
      if (!retry) return WINDOW_LOST_UNSHOWN_CODE;
      return *retry ? WINDOW_LOST_RETRY_CODE : WINDOW_LOST_QUIT_CODE;
    }
    if (auto icon = option(arg, "--ask-ok-cancel"); icon && i + 1 < argc) {
      const auto kind = *icon == "error" ? gtk::MessageIcon::error : gtk::MessageIcon::information;
      return gtk::ask_ok_cancel(argv[i + 1], kind) ? 0 : 1;
    }
  }
  if (!linked) {
    std::cerr << "the launcher's window is started by the launcher\n";
    return 2;
  }
  // The web view's own processes must not hold the work's socket open after the window is gone.
  ::fcntl(WINDOW_LINK_FD, F_SETFD, FD_CLOEXEC);
  return window_main(UniqueFd(WINDOW_LINK_FD), std::move(page_data), start);
}
