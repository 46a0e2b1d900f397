#include "app/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/data_folder.hpp"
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

// Only a start of the same user's may name where the window goes, and a later start hands its display
// only to a launcher of its user's. A socket in a folder of the player's alone, or at a name any user
// may take: the kernel's word on who is at the other end is what is trusted.
bool from_this_user(int client) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
         peer.uid == ::geteuid();
}

// An address among the abstract local sockets: a zero byte, then the name, which no folder holds.
struct NameAddress {
  sockaddr_un address{};
  socklen_t size = 0;
};

std::optional<NameAddress> name_address(const std::string& name) {
  NameAddress out;
  out.address.sun_family = AF_UNIX;
  if (name.empty() || name.size() + 1 > sizeof out.address.sun_path) return std::nullopt;
  std::memcpy(out.address.sun_path + 1, name.data(), name.size());
  out.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return out;
}

// The name, bound for this launcher alone: while it is held no other start can take it. It listens
// only once the launcher does. Nothing when another holds it, or names cannot be had here.
UniqueFd hold_name(const std::string& name) {
  const auto address = name_address(name);
  if (!address) return {};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address->address), address->size) != 0)
    return {};
  return fd;
}

// A connection to the launcher that listens at the name, when it is one of this user's; none else.
UniqueFd players_launcher_at(const std::string& name) {
  const auto address = name_address(name);
  if (!address) return {};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->address), address->size) != 0 ||
      !from_this_user(fd.get()))
    return {};
  return fd;
}

// The socket in the guard's folder; none when nothing listens there.
UniqueFd launcher_in_folder(int folder) {
  const auto address = socket_address(folder);
  if (!address) return {};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return {};
  return fd;
}

constexpr std::string_view show_request = "show\n";
// A request is the word, then the later start's display as one JSON object on a line of its own: a
// few short variables. Anything longer is no request of a launcher's.
constexpr std::size_t longest_request = 16 * 1024;
// How long the first launcher waits for a second start to say what it wants once it has connected.
constexpr int request_wait_ms = 2000;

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
  std::string name;
  // The name held while this launcher is the first: bound from the claim on, listening once it listens.
  UniqueFd name_socket;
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
    name_socket.reset();
  }
  ~State() { stop(); }
};

namespace {

// The guard's own folder in the launcher's data folder, for a player without a runtime folder.
constexpr const char* guard_folder_name = "instance";

}  // namespace

Result<GuardFolder> instance_dir(const platform::Platform& platform) {
  // The runtime folder, held as it was judged: the player's, and nobody else's to write or enter, as
  // the rule for it asks, on a way only the player or root can change.
  if (const auto runtime = platform.env("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute()) {
    if (auto held = platform::hold_own_folder(*runtime, false, true))
      return GuardFolder{std::move(*held), *runtime};
  }
  // Else a folder of the guard's own in the player's data folder. Where it is follows from the
  // player's own environment, and nobody else can make a name on the way to it, so every start of
  // the player's looks in that one folder whatever anyone does meanwhile. A name in the temporary
  // folder promises neither: whoever takes it first sends a start elsewhere, and lets it go for the
  // next start to take.
  const fs::path folder = app_data_path(platform) / guard_folder_name;
  auto held = platform::hold_own_folder(folder, true, true);
  if (!held) return fail(folder.string() + " " + own_folder_refusal_text(held.error()));
  std::cerr << "Папки XDG_RUNTIME_DIR только для этого пользователя нет: лаунчер KAVESK отмечает свой "
               "запуск в "
            << folder.string() << '\n';
  return GuardFolder{std::move(*held), folder};
}

std::string instance_name(const platform::Platform& platform) {
  // The data folder's path as a name of fixed length (FNV-1a): it tells paths apart and need keep
  // nothing secret, since whoever listens at a name is judged by the kernel's word, never by the name.
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : app_data_path(platform).string()) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(hash));
  return "KAVESK-Launcher-" + std::to_string(::geteuid()) + "-" + digest;
}

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;
SingleInstance::~SingleInstance() = default;

Result<SingleInstance> SingleInstance::claim(GuardFolder guard, std::string name) {
  auto state = std::make_unique<State>();
  state->name = std::move(name);
  UniqueFd name_socket = hold_name(state->name);
  // A launcher of the player's listens at the name: it runs, whatever became of the folder it took.
  if (!name_socket && players_launcher_at(state->name)) {
    state->first = false;
    state->folder = std::move(guard.folder);
    return SingleInstance(std::move(state));
  }
  const auto refused = [&guard](const std::string& why) {
    return fail((guard.path / lock_name).string() + ": " + why);
  };
  if (!guard.folder) return refused(io_error_text(std::make_error_code(std::errc::bad_file_descriptor)));
  UniqueFd lock(::openat(guard.folder.get(), lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return refused(io_error_text(last_os_error()));
  if (!platform::is_own_file(lock.get())) return refused("это не файл только этого пользователя");
  state->folder = std::move(guard.folder);
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
    state->lock = std::move(lock);
    state->name_socket = std::move(name_socket);
  } else if (errno == EWOULDBLOCK) {
    state->first = false;
  } else {
    return refused(io_error_text(last_os_error()));
  }
  return SingleInstance(std::move(state));
}

void SingleInstance::stop_listening() {
  state_->stop();
}

bool SingleInstance::is_first() const {
  return state_->first;
}

ShowRequestHeard SingleInstance::ask_first_to_show(std::chrono::milliseconds wait) const {
  // At the name first: the guard's folder may have been made anew since the first launcher took it.
  UniqueFd fd = players_launcher_at(state_->name);
  if (!fd && state_->folder) fd = launcher_in_folder(state_->folder.get());
  if (!fd) return {};
  nlohmann::json display = nlohmann::json::object();
  for (const auto& [name, value] : this_display()) display[name] = value ? nlohmann::json(*value) : nullptr;
  const std::string request = std::string(show_request) + display.dump() + "\n";
  for (std::size_t sent = 0; sent < request.size();) {
    const auto n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    sent += static_cast<std::size_t>(n);
  }
  return {.delivered = true, .answer = read_answer(fd.get(), wait)};
}

void SingleInstance::listen(std::function<void(DisplayEnv, Answer)> on_show) {
  if (!state_->first || state_->thread.joinable()) return;
  // A first that found the name taken at its claim (by a start that has since found this one) takes it
  // now, where it is free.
  if (!state_->name_socket) state_->name_socket = hold_name(state_->name);
  if (state_->name_socket && ::listen(state_->name_socket.get(), 8) != 0) state_->name_socket.reset();
  if (state_->folder) state_->listener = listening_socket(state_->folder.get());
  std::vector<int> listeners;
  for (const UniqueFd* fd : {&state_->name_socket, &state_->listener})
    if (*fd) listeners.push_back(fd->get());
  int pipe_fds[2];
  if (listeners.empty() || ::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  state_->wake_read = UniqueFd(pipe_fds[0]);
  state_->wake_write = UniqueFd(pipe_fds[1]);
  state_->thread = std::thread(
      [listeners = std::move(listeners), wake = state_->wake_read.get(), on_show = std::move(on_show)] {
        std::vector<pollfd> fds;
        for (const int listener : listeners) fds.push_back({listener, POLLIN, 0});
        fds.push_back({wake, POLLIN, 0});
        for (;;) {
          for (auto& fd : fds) fd.revents = 0;
          if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
          }
          if (fds.back().revents != 0) return;
          const auto ready =
              std::find_if(fds.begin(), fds.end() - 1, [](const pollfd& fd) { return fd.revents != 0; });
          if (ready == fds.end() - 1) continue;
          const int listener = ready->fd;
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
