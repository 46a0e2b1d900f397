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
#include <unistd.h>

#include <cerrno>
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

// Whether a line the window's libraries print is about a screen that cannot be opened: GTK's
// "cannot open display" of a web process started just as the X server of its screen went.
bool screen_noise(std::string_view line) {
  return line.find("cannot open display") != std::string_view::npos;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// What the window and the web processes it starts print goes to the launcher's terminal through a
// process of its own, which leaves out what the libraries say of a screen that cannot be opened: the
// work says in Russian what came of a screen, once, and a screen that goes while a window comes up
// there is no news of the player's. A process, not a thread: a window that aborts must not take
// with it the lines it wrote last. Forked while this process has no other thread.
void leave_out_screen_noise() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  const int terminal = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
  if (terminal < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return;
  }
  const pid_t filter = ::fork();
  if (filter == 0) {
    // Nothing of the window's but the pipe's reading end and the terminal: the work's link above all,
    // whose end the work must hear when the window goes.
    if (::dup2(ends[0], STDIN_FILENO) < 0 || ::dup2(terminal, STDOUT_FILENO) < 0) ::_exit(0);
    ::close_range(STDERR_FILENO, ~0U, 0);
    std::string pending;
    std::string blank;
    char buffer[4096];
    for (;;) {
      const auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string_view line(pending.data() + start, end - start + 1);
        // GLib sets a warning off with an empty line: it goes with the warning.
        if (line == "\n") {
          blank += line;
        } else if (screen_noise(line)) {
          blank.clear();
        } else {
          write_all(STDOUT_FILENO, blank);
          blank.clear();
          write_all(STDOUT_FILENO, line);
        }
      }
      pending.erase(0, start);
    }
    write_all(STDOUT_FILENO, blank);
    write_all(STDOUT_FILENO, pending);
    ::_exit(0);
  }
  if (filter > 0) ::dup2(ends[1], STDERR_FILENO);
  ::close(ends[0]);
  ::close(ends[1]);
  ::close(terminal);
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
    // The work says it, once however many windows it tries, and not at all for a later start's screen.
    LineLink told(
        std::move(link), [](nlohmann::json) {}, [] {});
    (void)told.send(
        nlohmann::json{{window_keys::op, window_ops::unshown}, {window_keys::error, shell.error()}});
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
  leave_out_screen_noise();
  return window_main(UniqueFd(WINDOW_LINK_FD), std::move(page_data), start);
}
