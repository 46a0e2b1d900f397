// The X server going away in the middle of a request: the request fails and the process lives on.
// The display is a private Xvfb reached through a relay that kills it as the first request after the
// connection's set-up arrives, so the server is gone while the platform holds its connection.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/unique_fd.hpp"
#include "platform/posix/posix_platform.hpp"
#include "support/eventually.hpp"

namespace kavesk::platform {
namespace {

bool xvfb_present() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const auto end = std::min(dirs.find(':', start), dirs.size());
    if (::access((dirs.substr(start, end - start) + "/Xvfb").c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string socket_path(int display) {
  return "/tmp/.X11-unix/X" + std::to_string(display);
}

// A display number nobody uses, with room for the relay's right after it.
int free_display() {
  // Each test takes a pair (the server's and the relay's), so processes started side by side, whose
  // ids are neighbours, start from pairs of their own.
  for (int display = 600 + 2 * (::getpid() % 150);; display += 2) {
    const bool taken = std::filesystem::exists(socket_path(display)) ||
                       std::filesystem::exists(socket_path(display + 1)) ||
                       std::filesystem::exists("/tmp/.X" + std::to_string(display) + "-lock");
    if (!taken) return display;
  }
}

UniqueFd unix_socket() {
  return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

sockaddr_un address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  return addr;
}

bool connect_to(int fd, const std::string& path) {
  const sockaddr_un addr = address(path);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_exactly(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

class DyingDisplay {
 public:
  DyingDisplay() : display_(free_display()) {
    xvfb_ = ::fork();
    if (xvfb_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string name = ":" + std::to_string(display_);
      ::execlp("Xvfb", "Xvfb", name.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24", nullptr);
      ::_exit(127);
    }
    ready_ = kavesk::test::eventually([&] {
      UniqueFd probe = unix_socket();
      return connect_to(probe.get(), socket_path(display_));
    });
    listener_ = unix_socket();
    const sockaddr_un addr = address(socket_path(display_ + 1));
    ready_ = ready_ && ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 &&
             ::listen(listener_.get(), 1) == 0;
    if (ready_) relay_ = std::jthread([this] { relay(); });
  }
  ~DyingDisplay() {
    kill_server();
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (relay_.joinable()) relay_.join();
    std::filesystem::remove(socket_path(display_ + 1));
  }

  bool ready() const { return ready_; }
  std::string name() const { return ":" + std::to_string(display_ + 1); }
  bool killed() const { return killed_; }

 private:
  // Hands the client's set-up to the server and its answer back, then kills the server when the
  // client's first request comes.
  void relay() {
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return;
    UniqueFd server = unix_socket();
    if (!connect_to(server.get(), socket_path(display_))) return;
    // The set-up request: 12 bytes, then the authorisation's name and data, each padded to 4.
    char head[12];
    if (!read_exactly(client.get(), head, sizeof(head))) return;
    const auto u16 = [](const char* p) {
      return static_cast<std::size_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1])
                                                                             << 8);
    };
    const auto padded = [](std::size_t n) { return (n + 3) / 4 * 4; };
    std::string rest(padded(u16(head + 6)) + padded(u16(head + 8)), '\0');
    if (!read_exactly(client.get(), rest.data(), rest.size())) return;
    if (!write_all(server.get(), head, sizeof(head)) || !write_all(server.get(), rest.data(), rest.size()))
      return;
    // The answer: 8 bytes, then as many 4-byte units as its bytes 6 and 7 say.
    char answer_head[8];
    if (!read_exactly(server.get(), answer_head, sizeof(answer_head))) return;
    std::string answer(u16(answer_head + 6) * 4, '\0');
    if (!read_exactly(server.get(), answer.data(), answer.size())) return;
    if (!write_all(client.get(), answer_head, sizeof(answer_head)) ||
        !write_all(client.get(), answer.data(), answer.size()))
      return;
    char request[4];
    if (::read(client.get(), request, sizeof(request)) <= 0) return;
    kill_server();
  }

  void kill_server() {
    if (xvfb_ <= 0) return;
    ::kill(xvfb_, SIGKILL);
    int status = 0;
    while (::waitpid(xvfb_, &status, 0) < 0 && errno == EINTR) {
    }
    xvfb_ = -1;
    killed_ = true;
  }

  int display_;
  pid_t xvfb_ = -1;
  bool ready_ = false;
  std::atomic<bool> killed_{false};
  UniqueFd listener_;
  std::jthread relay_;
};

struct LostDisplayCase {
  const char* name;
  std::function<bool(PosixPlatform&)> gives_nothing;
};

// What a call ends as when its display dies under it: 0 when it found nothing and its process lived.
int call_on_a_dying_display(const LostDisplayCase& call) {
  // The call runs in a child: a display library that ends its process on a lost server ends the
  // child, which the test sees, instead of the test program.
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    DyingDisplay display;
    if (!display.ready()) ::_exit(3);
    ::setenv("DISPLAY", display.name().c_str(), 1);
    PosixPlatform platform;
    const bool nothing = call.gives_nothing(platform);
    if (!display.killed()) ::_exit(4);
    ::_exit(nothing ? 0 : 5);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One after the other in one test: each case brings up a server of its own, and servers started side
// by side by parallel tests have been seen to miss each other's start.
TEST(LostDisplay, EachCallFindsNothingAndTheProcessLivesOn) {
  if (!xvfb_present()) GTEST_SKIP() << "Xvfb is not installed";
  const LostDisplayCase calls[] = {
      {"top_level_windows", [](PosixPlatform& p) { return p.top_level_windows().empty(); }},
      {"foreground_window", [](PosixPlatform& p) { return !p.foreground_window().has_value(); }},
  };
  for (const auto& call : calls) {
    // 3: no display came up; 4: the server was not killed during the call; 5: the call found
    // something; 128 and more: killed by a signal; anything else: the process was ended from inside
    // the call.
    EXPECT_EQ(call_on_a_dying_display(call), 0) << call.name;
  }
}

}  // namespace
}  // namespace kavesk::platform
