// Starting the window's program: posix_spawn only, since the work's process has threads by then and
// a fork would copy their locks half-held.
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "shell/remote/remote_shell.hpp"

extern char** environ;

namespace kavesk {

namespace {

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t actions;
};

Result<pid_t> spawn(const std::filesystem::path& program, std::vector<std::string> args,
                    SpawnActions& actions) {
  std::string file = program.string();
  std::vector<char*> argv{file.data()};
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (const int rc = ::posix_spawn(&pid, file.c_str(), &actions.actions, nullptr, argv.data(), environ);
      rc != 0)
    return fail(file + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

Result<WindowProcess> start_window_process(const std::filesystem::path& program,
                                           const std::vector<std::string>& args) {
  int ends[2];
  // Close-on-exec on both: no other program this process starts meanwhile inherits the window's end.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return fail(std::strerror(errno));
  UniqueFd work_end(ends[0]);
  UniqueFd window_end(ends[1]);
  SpawnActions actions;
  // The duplicate is the child's own and has no close-on-exec (also when it is the same number).
  ::posix_spawn_file_actions_adddup2(&actions.actions, window_end.get(), WINDOW_LINK_FD);
  std::vector<std::string> all{std::string(WINDOW_LINK_ARG)};
  all.insert(all.end(), args.begin(), args.end());
  auto pid = spawn(program, std::move(all), actions);
  if (!pid) return fail(pid.error());
  return WindowProcess{std::move(work_end), *pid};
}

Result<int> run_window_box(const std::filesystem::path& program, const std::vector<std::string>& args) {
  SpawnActions actions;
  auto pid = spawn(program, args, actions);
  if (!pid) return fail(pid.error());
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::strerror(errno));
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace kavesk
