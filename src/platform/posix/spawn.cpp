#include "platform/posix/spawn.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>

#include "core/io_error.hpp"
#include "platform/posix/posix_platform.hpp"

extern char** environ;

namespace kavesk::platform {
namespace {

// A signal death reads as the exit status a shell would give it, so the early-exit text still
// carries one number.
std::uint32_t exit_status_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return static_cast<std::uint32_t>(status);
}

class PosixChild : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  PosixChild(const PosixChild&) = delete;
  PosixChild& operator=(const PosixChild&) = delete;

  ~PosixChild() override {
    // The client outlives the launch; someone must still collect its exit, or it stays a zombie
    // for as long as the launcher runs.
    if (!exit_status_) {
      std::thread([pid = pid_] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  Result<std::optional<std::uint32_t>> try_wait() override {
    if (exit_status_) return exit_status_;
    int status = 0;
    pid_t got = 0;
    do {
      got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail(io_error_text(last_os_error()));
    if (got == 0) return std::optional<std::uint32_t>{};
    exit_status_ = exit_status_of(status);
    return exit_status_;
  }

  Status terminate() override {
    // Until its exit is collected the id cannot belong to anyone else, so the signal reaches the
    // client and nothing else.
    if (exit_status_) return {};
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return fail(io_error_text(last_os_error()));
    return {};
  }

 private:
  pid_t pid_;
  std::optional<std::uint32_t> exit_status_;
};

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::map<std::string, std::string> values;
  std::vector<std::string> order;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto eq = text.find('=');
    const std::string name = text.substr(0, eq);
    if (!values.contains(name)) order.push_back(name);
    values[name] = eq == std::string::npos ? std::string() : text.substr(eq + 1);
  }
  for (const auto& [name, value] : overrides) {
    if (!values.contains(name)) order.push_back(name);
    values[name] = value;
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& name : order) out.push_back(name + "=" + values[name]);
  return out;
}

struct SpawnAttributes {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> spawn_detached_process(const SpawnRequest& request) {
  std::vector<std::string> arg_texts;
  arg_texts.push_back(request.program.string());
  arg_texts.insert(arg_texts.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_texts = environment_with(request.env);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnAttributes spawn;
  // A session of its own keeps the client out of the launcher's terminal and process group, and
  // the launcher's blocked signals are not handed down.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&spawn.attr, &none);
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  if (request.working_folder >= 0) {
    posix_spawn_file_actions_addfchdir_np(&spawn.actions, request.working_folder);
  } else if (!request.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&spawn.actions, request.working_dir.c_str());
  }
  // A judged file is started through its descriptor, never its name looked up again. The child keeps
  // the descriptor open across the exec (a dup2 onto itself clears close-on-exec there), since a
  // program that is a script is read by its interpreter through that same name.
  const std::string held = "/proc/self/fd/" + std::to_string(request.program_file);
  if (request.program_file >= 0)
    posix_spawn_file_actions_adddup2(&spawn.actions, request.program_file, request.program_file);
  const char* started = request.program_file >= 0 ? held.c_str() : request.program.c_str();
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, started, &spawn.actions, &spawn.attr, argv.data(), envp.data());
  if (rc != 0) return fail(io_error_text(std::error_code(rc, std::system_category())));
  return std::unique_ptr<ChildProcess>(std::make_unique<PosixChild>(pid));
}

Result<std::unique_ptr<ChildProcess>> PosixPlatform::spawn_detached(const SpawnRequest& request) {
  return spawn_detached_process(request);
}

}  // namespace kavesk::platform
