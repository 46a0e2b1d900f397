#include "app/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/io_error.hpp"
#include "core/settings.hpp"
#include "core/unique_fd.hpp"

namespace kavesk {
namespace fs = std::filesystem;

namespace {

constexpr const char* lock_name = "KAVESK-Launcher-Instance.lock";
constexpr const char* socket_name = "KAVESK-Launcher-Instance.sock";

// The socket's name reached through the held folder's descriptor, which the kernel resolves for bind
// and connect alike: the address stays short at any length of the folder's path.
std::optional<sockaddr_un> socket_address(int folder) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = "/proc/self/fd/" + std::to_string(folder) + "/" + socket_name;
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

UniqueFd listening_socket(int folder) {
  const auto address = socket_address(folder);
  if (!address) return {};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  // We hold the lock, so a socket file left here belongs to a launcher that has ended.
  ::unlinkat(folder, socket_name, 0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return {};
  ::fchmodat(folder, socket_name, 0600, 0);
  if (::listen(fd.get(), 8) != 0) return {};
  return fd;
}

constexpr std::string_view show_request = "show\n";
// A request is the word, then the later start's display as one JSON object on a line of its own: a
// few short variables. Anything longer is no request of a launcher's.
constexpr std::size_t longest_request = 16 * 1024;
// How long the first launcher waits for a second start to say what it wants once it has connected.
constexpr int request_wait_ms = 2000;

// Only a start of the same user's may name where the window goes. The socket sits in a folder of the
// player's alone, but the kernel's word on who connected is what is trusted.
bool from_this_user(int client) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
         peer.uid == ::geteuid();
}

// The display named by a request's second line; none when it is not one (a name outside the list, a
// value that is no text). A display naming no screen at all (a start from a console) leaves the
// window where it is: the empty display.
std::optional<DisplayEnv> display_in(std::string_view line) {
  const auto object = nlohmann::json::parse(line, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  DisplayEnv display;
  for (const auto name : DISPLAY_VARIABLES) display[std::string(name)] = std::nullopt;
  for (const auto& [name, value] : object.items()) {
    if (!is_display_variable(name)) return std::nullopt;
    if (value.is_null()) continue;
    if (!value.is_string()) return std::nullopt;
    const auto text = value.get<std::string>();
    if (text.find('\0') != std::string::npos) return std::nullopt;
    display[name] = text;
  }
  if (!display["DISPLAY"] && !display["WAYLAND_DISPLAY"]) return DisplayEnv{};
  return display;
}

// Reads the request before the connection closes: closing first would make the second start's
// send fail with a broken pipe whenever it had not sent yet, and it would take the first launcher
// for gone. Gives the display the request names (empty for none), or nothing when it is no request
// to show.
std::optional<DisplayEnv> asks_to_show(int client, int wake) {
  if (!from_this_user(client)) return std::nullopt;
  std::string request;
  char buffer[4096];
  for (;;) {
    if (request.size() >= show_request.size() && !request.starts_with(show_request)) return std::nullopt;
    // The word and the display's line: the whole request.
    if (const auto end = request.find('\n', show_request.size());
        request.starts_with(show_request) && end != std::string::npos)
      return display_in(std::string_view(request).substr(show_request.size(), end - show_request.size()));
    if (request.size() > longest_request) return std::nullopt;
    pollfd ready[2] = {{client, POLLIN, 0}, {wake, POLLIN, 0}};
    const int polled = ::poll(ready, 2, request_wait_ms);
    if (polled < 0 && errno == EINTR) continue;
    // The launcher is ending: nobody is left to show.
    if (polled <= 0 || ready[1].revents != 0) return std::nullopt;
    const auto n = ::recv(client, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // The word alone, then the end: a start that names no display.
    if (n == 0) return request == show_request ? std::optional<DisplayEnv>(DisplayEnv{}) : std::nullopt;
    request.append(buffer, static_cast<std::size_t>(n));
  }
}

constexpr std::string_view outcome_shown = "shown";
constexpr std::string_view outcome_box = "box";
constexpr std::string_view outcome_not_shown = "not_shown";

std::string_view outcome_name(ShowAnswer::Outcome outcome) {
  switch (outcome) {
    case ShowAnswer::Outcome::shown:
      return outcome_shown;
    case ShowAnswer::Outcome::box:
      return outcome_box;
    case ShowAnswer::Outcome::not_shown:
      break;
  }
  return outcome_not_shown;
}

// The answer, one JSON object on a line.
std::string answer_line(const ShowAnswer& answer) {
  return nlohmann::json{
             {"outcome", outcome_name(answer.outcome)}, {"asked", answer.asked}, {"where", answer.where}}
             .dump() +
         "\n";
}

std::optional<ShowAnswer> answer_in(std::string_view line) {
  const auto object = nlohmann::json::parse(line, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto outcome = text("outcome");
  const auto asked = text("asked");
  const auto where = text("where");
  if (!outcome || !asked || !where) return std::nullopt;
  ShowAnswer answer{ShowAnswer::Outcome::not_shown, *asked, *where};
  if (*outcome == outcome_shown) {
    answer.outcome = ShowAnswer::Outcome::shown;
  } else if (*outcome == outcome_box) {
    answer.outcome = ShowAnswer::Outcome::box;
  } else if (*outcome != outcome_not_shown) {
    return std::nullopt;
  }
  return answer;
}

// The first launcher's answer line, read within `wait`; none when the connection ends first, the time
// runs out, or the line is no answer. An answer is a few short texts: anything longer is none.
std::optional<ShowAnswer> read_answer(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string line;
  char buffer[1024];
  for (;;) {
    if (const auto end = line.find('\n'); end != std::string::npos) return answer_in(line.substr(0, end));
    if (line.size() > longest_request) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string later_start_text(const ShowRequestHeard& heard) {
  if (!heard.delivered) return "Лаунчер KAVESK уже запущен, но пока не отвечает: его окно не показано.";
  if (!heard.answer) return "Лаунчер KAVESK уже запущен, но не ответил, показано ли его окно.";
  const ShowAnswer& answer = *heard.answer;
  const auto on = [](const std::string& screen) { return screen.empty() ? "" : " на экране " + screen; };
  switch (answer.outcome) {
    case ShowAnswer::Outcome::shown:
      return "Окно лаунчера KAVESK показано" + on(answer.where) + ".";
    case ShowAnswer::Outcome::box:
      return "Лаунчер KAVESK ждёт ответа на свой вопрос" + on(answer.where) + ".";
    case ShowAnswer::Outcome::not_shown:
      break;
  }
  if (answer.asked.empty()) return "Окно лаунчера KAVESK не удалось показать: нет доступного экрана.";
  return "Окно лаунчера KAVESK не удалось показать на экране " + answer.asked +
         (answer.where.empty() ? std::string(".") : ": оно осталось на экране " + answer.where + ".");
}

struct SingleInstance::State {
  UniqueFd folder;
  UniqueFd lock;
  bool first = true;
  UniqueFd listener;
  UniqueFd wake_read, wake_write;
  std::thread thread;

  void stop() {
    if (thread.joinable()) {
      const char stop = 0;
      (void)!::write(wake_write.get(), &stop, 1);
      thread.join();
    }
    if (listener) {
      ::unlinkat(folder.get(), socket_name, 0);
      listener.reset();
    }
  }
  ~State() { stop(); }
};

namespace {

// The way to it nobody else's to change (the folder rule), the folder the player's, and nobody else
// may write into it or even enter it: 0700, as the rule for the runtime folder asks.
bool is_the_players_alone(const platform::Platform& platform, const fs::path& folder) {
  if (!folder.is_absolute() || platform.folder_ownership(folder) != platform::FolderOwnership::own)
    return false;
  struct stat info {};
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & 077) == 0;
}

// The same of the folder held open, which is what the guard then works in.
bool held_folder_is_the_players_alone(int folder) {
  struct stat info {};
  return ::fstat(folder, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & 077) == 0 && platform::is_own_folder(folder);
}

constexpr std::string_view not_alone = "another user's, or others may write in it or enter it";

// The guard's own folder in the launcher's data folder, for a player without a runtime folder.
constexpr const char* guard_folder_name = "instance";

// The guard's folder at `folder`, made when missing: the way to it made where it is missing, as the
// player's, and never through a folder someone else can change. Held open when it is the player's
// alone, else why not; a folder made here that is not goes again.
Result<UniqueFd> guard_folder_at(const platform::Platform& platform, const fs::path& folder) {
  const auto way = platform::make_way_to(folder);
  if (!way) return fail(io_error_text(way.error()));
  if (!way->parent)
    return fail(std::string("it, or a folder on the way to it, is ") + std::string(not_alone));
  const std::string name = folder.filename().string();
  bool made = false;
  if (way->target == platform::FolderOwnership::missing) {
    const auto error = make_folder_at(way->parent.get(), name, true);
    if (error && error != std::errc::file_exists) return fail(io_error_text(error));
    made = !error;
  }
  auto held = open_folder_at(way->parent.get(), name);
  if (held && is_the_players_alone(platform, folder) && held_folder_is_the_players_alone(held->get()))
    return std::move(*held);
  if (made) (void)remove_empty_folder_at(way->parent.get(), name);
  if (!held) return fail(io_error_text(held.error()));
  return fail(std::string("it is ") + std::string(not_alone));
}

}  // namespace

Result<GuardFolder> instance_dir(const platform::Platform& platform) {
  if (const auto runtime = platform.env("XDG_RUNTIME_DIR");
      runtime && is_the_players_alone(platform, *runtime)) {
    if (auto held = open_folder(*runtime); held && held_folder_is_the_players_alone(held->get()))
      return GuardFolder{std::move(*held), *runtime};
  }
  // Else a folder of the guard's own in the player's data folder. Where it is follows from the
  // player's own environment, and nobody else can make a name on the way to it, so every start of
  // the player's looks in that one folder whatever anyone does meanwhile. A name in the temporary
  // folder promises neither: whoever takes it first sends a start elsewhere, and lets it go for the
  // next start to take.
  const fs::path folder = app_data_path(platform) / guard_folder_name;
  auto held = guard_folder_at(platform, folder);
  if (!held) return fail(folder.string() + ": " + held.error());
  std::cerr << "no runtime folder of the player's alone: the single-instance guard is in " << folder.string()
            << '\n';
  return GuardFolder{std::move(*held), folder};
}

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;
SingleInstance::~SingleInstance() = default;

Result<SingleInstance> SingleInstance::claim(GuardFolder guard) {
  const auto refused = [&guard](const std::string& why) {
    return fail((guard.path / lock_name).string() + ": " + why);
  };
  if (!guard.folder) return refused(io_error_text(std::make_error_code(std::errc::bad_file_descriptor)));
  UniqueFd lock(::openat(guard.folder.get(), lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return refused(io_error_text(last_os_error()));
  if (!platform::is_own_file(lock.get())) return refused("not a file of the player's alone");
  auto state = std::make_unique<State>();
  state->folder = std::move(guard.folder);
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
    state->lock = std::move(lock);
  } else if (errno == EWOULDBLOCK) {
    state->first = false;
  } else {
    return refused(io_error_text(last_os_error()));
  }
  return SingleInstance(std::move(state));
}

Result<SingleInstance> SingleInstance::claim(const fs::path& dir) {
  auto folder = open_folder(dir);
  if (!folder) return fail(dir.string() + ": " + io_error_text(folder.error()));
  return claim(GuardFolder{std::move(*folder), dir});
}

void SingleInstance::stop_listening() {
  state_->stop();
}

bool SingleInstance::is_first() const {
  return state_->first;
}

bool SingleInstance::ask_first_to_show() const {
  return ask_first_to_show(std::chrono::milliseconds(0)).delivered;
}

ShowRequestHeard SingleInstance::ask_first_to_show(std::chrono::milliseconds wait) const {
  if (!state_->folder) return {};
  const auto address = socket_address(state_->folder.get());
  if (!address) return {};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return {};
  nlohmann::json display = nlohmann::json::object();
  for (const auto& [name, value] : this_display()) display[name] = value ? nlohmann::json(*value) : nullptr;
  const std::string request = std::string(show_request) + display.dump() + "\n";
  for (std::size_t sent = 0; sent < request.size();) {
    const auto n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    sent += static_cast<std::size_t>(n);
  }
  if (wait.count() <= 0) return {.delivered = true, .answer = std::nullopt};
  return {.delivered = true, .answer = read_answer(fd.get(), wait)};
}

void SingleInstance::listen(std::function<void(DisplayEnv)> on_show) {
  listen([on_show = std::move(on_show)](DisplayEnv display, Answer) { on_show(std::move(display)); });
}

void SingleInstance::listen(std::function<void(DisplayEnv, Answer)> on_show) {
  if (!state_->first || !state_->folder || state_->thread.joinable()) return;
  state_->listener = listening_socket(state_->folder.get());
  int pipe_fds[2];
  if (!state_->listener || ::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  state_->wake_read = UniqueFd(pipe_fds[0]);
  state_->wake_write = UniqueFd(pipe_fds[1]);
  state_->thread = std::thread(
      [listener = state_->listener.get(), wake = state_->wake_read.get(), on_show = std::move(on_show)] {
        for (;;) {
          pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
          if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
          }
          if (fds[1].revents != 0) return;
          auto client = std::make_shared<UniqueFd>(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
          if (!*client) continue;
          auto display = asks_to_show(client->get(), wake);
          if (!display) continue;
          // The answer comes once the window is up (or could not come), while this thread hears the next.
          on_show(std::move(*display), [client](const ShowAnswer& answer) {
            if (!*client) return;
            const std::string line = answer_line(answer);
            (void)::send(client->get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            client->reset();
          });
        }
      });
}

}  // namespace kavesk
