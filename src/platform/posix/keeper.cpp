// The client's keeper: a process of the launcher's between the launcher and the client, which the system
// makes the parent of every process of the client's tree that loses its own (PR_SET_CHILD_SUBREAPER).
// A child of the client that leaves for a session of its own and forks twice still runs under the
// keeper, so whoever ends what descends from the keeper ends all the client started. The keeper
// collects the exits of what it was given, tells the launcher the client's own, and ends once nothing
// of the client's tree is left.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <thread>

#include "core/io_error.hpp"
#include "platform/posix/spawn.hpp"

namespace kavesk::platform {
namespace {

// What the keeper says once it has started the client: the client's id, or the start's error number.
struct StartWord {
  std::int32_t pid = -1;
  std::int32_t error = 0;
};

// The keeper's words are a few bytes each, which a pipe takes whole in one write.
void say(int fd, const void* word, std::size_t size) {
  while (::write(fd, word, size) < 0 && errno == EINTR) {
  }
}

void close_from(unsigned first, unsigned last) {
  if (first > last) return;
  if (::close_range(first, last, 0) == 0) return;
  struct rlimit limit {};
  const unsigned highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < INT_MAX
                               ? static_cast<unsigned>(limit.rlim_cur)
                               : 65536u;
  for (unsigned fd = first; fd <= std::min(last, highest); ++fd) ::close(static_cast<int>(fd));
}

// The launcher's descriptors are none of the keeper's business: a lock, a socket or a file of the
// launcher's held on for the game's whole session would outlive the launcher.
void close_all_but(int a, int b) {
  const unsigned low = static_cast<unsigned>(std::min(a, b));
  const unsigned high = static_cast<unsigned>(std::max(a, b));
  if (low > 0) close_from(0, low - 1);
  close_from(low + 1, high - 1);
  close_from(high + 1, UINT_MAX);
}

// The client's exit status as a shell reports it: a signal's death reads as 128 + the signal.
std::uint32_t exit_status_of(const siginfo_t& info) {
  const auto status = static_cast<std::uint32_t>(info.si_status);
  return info.si_code == CLD_EXITED ? status : 128u + status;
}

// The keeper's whole life, in a process forked from the launcher's threads: only system calls, no lock,
// no allocation (another thread may have held the allocator's lock at the fork), and no return.
[[noreturn]] void keep(const char* path, char* const* argv, char* const* envp, const SpawnSetup& setup,
                       int report, int release) {
  // The launcher's handlers are not the keeper's: no signal but a kill reaches it. The client starts
  // with none held back.
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // Out of the launcher's terminal and process group, as the client is.
  ::setsid();
  // Kept by every system since 2012; where it were refused, the client still starts, and its cancel
  // reaches what stays in its own tree.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  pid_t client = 0;
  const int error = spawn_prepared(client, path, argv, envp, setup);
  const StartWord started{error == 0 ? client : -1, error};
  say(report, &started, sizeof started);
  if (error != 0) ::_exit(127);
  close_all_but(report, release);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      // Nothing of the client's tree is left.
      ::_exit(0);
    }
    if (info.si_pid == client) {
      const std::uint32_t status = exit_status_of(info);
      say(report, &status, sizeof status);
      // The launcher may still name the client by its id until it hangs up; until then the id stays
      // the client's, ended and not yet collected.
      char ignored = 0;
      for (;;) {
        const ssize_t got = ::read(release, &ignored, 1);
        if (got == 0 || (got < 0 && errno != EINTR)) break;
      }
      client = 0;
    }
    int ignored_status = 0;
    while (::waitpid(info.si_pid, &ignored_status, 0) < 0 && errno == EINTR) {
    }
  }
}

// The client the launcher follows, started under its keeper: the keeper is the client's parent and
// says when it ended; the launcher collects the keeper.
class KeptChild : public ChildProcess {
 public:
  KeptChild(pid_t keeper, pid_t client, UniqueFd report, UniqueFd release)
      : keeper_(keeper), client_(client), report_(std::move(report)), release_(std::move(release)) {}
  KeptChild(const KeptChild&) = delete;
  KeptChild& operator=(const KeptChild&) = delete;

  ~KeptChild() override {
    // The keeper may now collect the client once it ends, and ends itself once the client's tree is
    // gone, maybe long after the launch: someone must still collect its exit, or it stays a zombie for
    // as long as the launcher runs.
    release_.reset();
    report_.reset();
    std::thread([pid = keeper_] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(client_); }
  std::optional<std::uint32_t> holder() const override { return static_cast<std::uint32_t>(keeper_); }

  Result<std::optional<std::uint32_t>> try_wait() override {
    if (exit_status_) return exit_status_;
    pollfd word{report_.get(), POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&word, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return fail(io_error_text(last_os_error()));
    if (ready == 0) return std::optional<std::uint32_t>{};
    std::uint32_t status = 0;
    ssize_t got = 0;
    do {
      got = ::read(report_.get(), &status, sizeof status);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof status))
      return fail(
          io_error_text(got < 0 ? last_os_error() : std::make_error_code(std::errc::no_child_process)));
    exit_status_ = status;
    // The client's id is not used again from here on: the keeper may collect it.
    release_.reset();
    return exit_status_;
  }

  Status terminate() override {
    // Until the keeper is let collect its exit the id cannot belong to anyone else, so the signal
    // reaches the client and nothing else.
    if (exit_status_) return {};
    if (::kill(client_, SIGKILL) != 0 && errno != ESRCH) return fail(io_error_text(last_os_error()));
    return {};
  }

 private:
  pid_t keeper_;
  pid_t client_;
  // The keeper's words: the client's exit status once it ended.
  UniqueFd report_;
  // Held while the launcher may still name the client by its id.
  UniqueFd release_;
  std::optional<std::uint32_t> exit_status_;
};

std::error_code error_of(int number) {
  return {number, std::generic_category()};
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> start_kept(const std::string& path, const std::vector<char*>& argv,
                                                 char* const* envp, SpawnSetup& setup) {
  const auto sources = place_handed(setup);
  if (!sources) return fail(sources.error());
  int report_ends[2];
  int release_ends[2];
  if (::pipe2(report_ends, O_CLOEXEC) != 0) return fail(io_error_text(last_os_error()));
  UniqueFd report(report_ends[0]);
  UniqueFd keepers_report(report_ends[1]);
  if (::pipe2(release_ends, O_CLOEXEC) != 0) return fail(io_error_text(last_os_error()));
  UniqueFd keepers_release(release_ends[0]);
  UniqueFd release(release_ends[1]);

  // A fork without the fork handlers: the keeper makes only system calls, and must not wait on a lock
  // another thread held at this instant.
  const pid_t keeper = ::_Fork();
  if (keeper < 0) return fail(io_error_text(last_os_error()));
  if (keeper == 0) {
    ::close(report.get());
    ::close(release.get());
    keep(path.c_str(), argv.data(), envp, setup, keepers_report.get(), keepers_release.get());
  }
  keepers_report.reset();
  keepers_release.reset();

  StartWord started;
  ssize_t got = 0;
  do {
    got = ::read(report.get(), &started, sizeof started);
  } while (got < 0 && errno == EINTR);
  const bool keeper_runs = got == static_cast<ssize_t>(sizeof started) && started.error == 0;
  if (!keeper_runs) {
    int status = 0;
    while (::waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
    }
    if (got < 0) return fail(io_error_text(last_os_error()));
    return fail(io_error_text(got == static_cast<ssize_t>(sizeof started) ? error_of(started.error)
                                                                          : error_of(ECHILD)));
  }
  return std::unique_ptr<ChildProcess>(
      std::make_unique<KeptChild>(keeper, started.pid, std::move(report), std::move(release)));
}

}  // namespace kavesk::platform
