#include "platform/posix/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <thread>

#include "core/files.hpp"
#include "core/io_error.hpp"
#include "core/unique_fd.hpp"
#include "platform/posix/held_path.hpp"
#include "platform/posix/ownership.hpp"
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

// This process's environment with the changes made: a variable given a value has it, one given none
// is left out.
template <typename Changes>
std::vector<std::string> environment_with(const Changes& changes) {
  std::map<std::string, std::optional<std::string>> values;
  std::vector<std::string> order;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto eq = text.find('=');
    const std::string name = text.substr(0, eq);
    if (!values.contains(name)) order.push_back(name);
    values[name] = eq == std::string::npos ? std::string() : text.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (!values.contains(name)) order.push_back(name);
    values[name] = value;
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& name : order)
    if (const auto& value = values[name]) out.push_back(name + "=" + *value);
  return out;
}

}  // namespace

std::vector<char*> argv_of(std::vector<std::string>& texts) {
  std::vector<char*> argv;
  argv.reserve(texts.size() + 1);
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  return argv;
}

Result<int> wait_for_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(io_error_text(std::error_code(errno, std::generic_category())));
  }
  return static_cast<int>(exit_status_of(status));
}

namespace {

// The path the held program starts by: the held folder's own path, as the system names it now, and
// the program's name in it. Given only while every folder on that path, from the root down and the
// folder itself, passes as a folder on the way does, is the held folder, and holds the held file
// itself (the same device and inode) at that name.
//
// The system looks the path up again when it starts the program, an instant after this look. That
// suffices: on a way that passes, a folder's names can be changed only by root and the user (the
// owners of the folders), and in a sticky folder (as /tmp) only by the owner of the name, again the
// user or root, so nobody else can put a file of theirs at that path meanwhile. Only the player's or
// root's own act in that very instant (removing the program from a sticky folder, where anyone may
// then take its name) could make it lead elsewhere.
std::optional<std::string> real_path_of(const HeldProgram& program) {
  if (program.folder < 0 || !is_single_name(program.name)) return std::nullopt;
  std::error_code error;
  // A folder removed since reads as "... (deleted)", which no walk finds as the held folder.
  const fs::path folder = fs::read_symlink(held_path(program.folder), error);
  if (error || !folder.is_absolute()) return std::nullopt;
  const auto way = open_folder_on_the_way(folder);
  if (!way || !same_object(way->get(), program.folder) ||
      !same_object_at(way->get(), program.name, program.file))
    return std::nullopt;
  return (folder / program.name).string();
}

}  // namespace

StartPath start_path_of(const HeldProgram& program) {
  if (auto real = real_path_of(program)) return {std::move(*real), false};
  return {held_path(program.file), true};
}

int SpawnSetup::free_number() const {
  int number = STDERR_FILENO + 1;
  while (std::any_of(handed_.begin(), handed_.end(), [&](const auto& h) { return h.second == number; }))
    ++number;
  return number;
}

Result<std::vector<UniqueFd>> place_handed(SpawnSetup& setup) {
  // Each handed descriptor goes first to a number above every handed one, so that putting one in place
  // never overwrites another that is still to be handed.
  int highest = STDERR_FILENO;
  for (const auto& [source, number] : setup.handed()) highest = std::max(highest, number);
  std::vector<UniqueFd> sources;
  for (const auto& [source, number] : setup.handed()) {
    sources.emplace_back(::fcntl(source, F_DUPFD_CLOEXEC, highest + 1));
    if (!sources.back()) return fail(io_error_text(last_os_error()));
    // The duplicate in place has no close-on-exec, whatever the source had.
    ::posix_spawn_file_actions_adddup2(&setup.actions, sources.back().get(), number);
  }
  // Everything else goes, close-on-exec or not: a descriptor another thread made without it, an instant
  // before this start, would otherwise be the program's for its whole life.
  for (int number = STDERR_FILENO + 1; number <= highest; ++number) {
    const auto& handed = setup.handed();
    if (std::none_of(handed.begin(), handed.end(), [&](const auto& h) { return h.second == number; }))
      ::posix_spawn_file_actions_addclose(&setup.actions, number);
  }
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, highest + 1);
  return sources;
}

int spawn_prepared(pid_t& pid, const char* program, char* const* argv, char* const* envp,
                   const SpawnSetup& setup, bool search) {
  int rc = 0;
  // Another thread's child may hold a just-closed writing descriptor of the file for the moment
  // between its fork and its exec; the file is busy only that long.
  for (int attempt = 0; attempt < 20; ++attempt) {
    rc = search ? ::posix_spawnp(&pid, program, &setup.actions, &setup.attributes, argv, envp)
                : ::posix_spawn(&pid, program, &setup.actions, &setup.attributes, argv, envp);
    if (rc != ETXTBSY) break;
    ::usleep(10'000);
  }
  return rc;
}

Result<pid_t> start_process(const std::string& program, const std::vector<char*>& argv, char* const* envp,
                            SpawnSetup& setup, bool search) {
  const auto sources = place_handed(setup);
  if (!sources) return fail(sources.error());
  pid_t pid = 0;
  const int rc = spawn_prepared(pid, program.c_str(), argv.data(), envp, setup, search);
  if (rc != 0) return fail(io_error_text(std::error_code(rc, std::generic_category())));
  return pid;
}

std::string held_start_path(const HeldProgram& program, SpawnSetup& setup) {
  auto start = start_path_of(program);
  if (start.through_descriptor) {
    // The program reads itself by that path in its own process, so it gets the descriptor under the
    // number the path names there.
    const int number = setup.free_number();
    setup.hand(program.file, number);
    start.path = held_path(number);
  }
  return start.path;
}

Result<pid_t> spawn_held_program(const HeldProgram& program, const std::vector<char*>& argv,
                                 char* const* envp, SpawnSetup& setup) {
  return start_process(held_start_path(program, setup), argv, envp, setup);
}

namespace {

// A way the walk refused, in the walk's own words; a folder on it that does not pass is refused as the
// walk refuses one.
std::string refused_way(const std::error_code& error) {
  return io_error_text(way_refused(error) ? error : way_not_the_players());
}

// Which part of the file rule the program fails, in the order the rule looks at them.
std::string refused_file(int file) {
  struct stat info {};
  if (::fstat(file, &info) != 0) return io_error_text(last_os_error());
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (info.st_uid != ::geteuid() && info.st_uid != 0) return "another user's file";
  if (info.st_nlink != 1) return "the file has another name as well";
  return "others may write to the file";
}

Result<JudgedProgram> judge_program_at(const fs::path& path) {
  const auto not_a_name = [] { return io_error_text(std::make_error_code(std::errc::invalid_argument)); };
  std::string name = path.filename().string();
  if (!is_single_name(name)) return fail(not_a_name());
  auto folder = open_folder_on_the_way(path.parent_path());
  if (!folder && (way_refused(folder.error()) || folder.error() == std::errc::operation_not_permitted))
    return fail(refused_way(folder.error()));
  if (!folder) return fail(io_error_text(folder.error()));
  UniqueFd holder = std::move(*folder);
  struct stat entry {};
  if (::fstatat(holder.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(io_error_text(last_os_error()));
  if (S_ISLNK(entry.st_mode)) {
    auto end = follow_link_at(holder.get(), name);
    if (!end && way_refused(end.error())) return fail(refused_way(end.error()));
    if (!end) return fail(io_error_text(end.error()));
    holder = std::move(end->folder);
    name = std::move(end->name);
    if (!is_single_name(name)) return fail(not_a_name());
  }
  // Held by its place: a program the user may run but not read is judged and started all the same.
  UniqueFd file(::openat(holder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return fail(io_error_text(last_os_error()));
  if (!is_own_or_roots_file(file.get())) return fail(refused_file(file.get()));
  return JudgedProgram{path, std::move(holder), std::move(name), std::move(file)};
}

}  // namespace

Result<JudgedProgram> judge_program(const fs::path& path) {
  auto judged = judge_program_at(path);
  if (!judged) return fail(path.string() + ": " + judged.error());
  return judged;
}

// posix_spawn only, here as everywhere: the launcher has threads by then, and a fork would copy their
// locks half-held.
namespace {

// A command named without a folder, looked for on PATH as a shell would.
Result<pid_t> spawn_command(const std::string& command, const std::vector<std::string>& args,
                            SpawnSetup& setup) {
  std::vector<std::string> texts{command};
  texts.insert(texts.end(), args.begin(), args.end());
  return start_process(command, argv_of(texts), environ, setup, true);
}

Result<pid_t> spawn_judged(const JudgedProgram& program, const std::vector<std::string>& args,
                           const EnvChanges& env, SpawnSetup& setup) {
  std::vector<std::string> texts{program.path.string()};
  texts.insert(texts.end(), args.begin(), args.end());
  auto env_texts = environment_with(env);
  const auto envp = argv_of(env_texts);
  return spawn_held_program({program.file.get(), program.folder.get(), program.name}, argv_of(texts),
                            envp.data(), setup);
}

}  // namespace

Result<LinkedProgram> start_linked_program(const JudgedProgram& program, const std::vector<std::string>& args,
                                           int child_fd, const EnvChanges& env) {
  int ends[2];
  // Close-on-exec on both: no other program started meanwhile inherits an end.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return fail(io_error_text(last_os_error()));
  UniqueFd own_end(ends[0]);
  UniqueFd child_end(ends[1]);
  SpawnSetup setup;
  setup.hand(child_end.get(), child_fd);
  auto pid = spawn_judged(program, args, env, setup);
  if (!pid) return fail(pid.error());
  return LinkedProgram{std::move(own_end), *pid};
}

Result<int> run_program(const JudgedProgram& program, const std::vector<std::string>& args,
                        const EnvChanges& env) {
  SpawnSetup setup;
  auto pid = spawn_judged(program, args, env, setup);
  if (!pid) return fail(pid.error());
  return wait_for_child(*pid);
}

Result<int> run_command(const std::string& command, const std::vector<std::string>& args) {
  SpawnSetup setup;
  auto pid = spawn_command(command, args, setup);
  if (!pid) return fail(pid.error());
  return wait_for_child(*pid);
}

void end_child(pid_t pid, std::chrono::steady_clock::duration wait) {
  if (pid <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Result<std::unique_ptr<ChildProcess>> PosixPlatform::spawn_detached(const SpawnRequest& request) {
  // Only a program the launcher opened and judged starts: never one looked up by its name.
  if (request.program_file < 0)
    return fail(io_error_text(std::make_error_code(std::errc::bad_file_descriptor)));
  std::vector<std::string> arg_texts;
  arg_texts.push_back(request.program.string());
  arg_texts.insert(arg_texts.end(), request.args.begin(), request.args.end());
  const auto argv = argv_of(arg_texts);
  auto env_texts = environment_with(request.env);
  const auto envp = argv_of(env_texts);

  SpawnSetup spawn;
  // A session of its own keeps the client out of the launcher's terminal and process group, and
  // the launcher's blocked signals are not handed down.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&spawn.attributes, &none);
  posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  if (request.working_folder >= 0) {
    posix_spawn_file_actions_addfchdir_np(&spawn.actions, request.working_folder);
  } else if (!request.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&spawn.actions, request.working_dir.c_str());
  }
  const auto path = held_start_path(
      {request.program_file, request.program_folder, request.program.filename().string()}, spawn);
  return start_kept(path, argv, envp.data(), spawn);
}

}  // namespace kavesk::platform
