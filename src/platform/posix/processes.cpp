#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "core/files.hpp"
#include "core/io_error.hpp"
#include "platform/posix/posix_platform.hpp"

namespace kavesk::platform {
namespace {

// A process that ended meanwhile reads as empty, which the callers treat as "not listed".
std::string read_file(const fs::path& path) {
  return read_whole_file(path).value_or("");
}

// The executable's name as a process list shows it: the last component of argv[0], split on either
// separator so that programs run through a Windows compatibility layer keep their .exe names.
std::string exe_name_of(const fs::path& proc_dir, const std::string& comm) {
  const std::string cmdline = read_file(proc_dir / "cmdline");
  const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
  if (argv0.empty()) return comm;
  const auto slash = argv0.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
  return name.empty() ? comm : name;
}

std::optional<ProcessEntry> read_process(const fs::path& proc_dir, std::uint32_t pid) {
  // /proc/PID/stat: "pid (comm) state ppid ... num_threads(20th field) ..."; comm may hold spaces
  // and parentheses, so split at the last ')'.
  const std::string stat = read_file(proc_dir / "stat");
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessEntry entry;
  entry.pid = pid;
  const std::string comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // fields[0] is the state, [1] the parent pid, [3] the session, [17] the thread count.
  if (fields.size() < 18) return std::nullopt;
  const char state = fields[0].front();
  entry.parent_pid = static_cast<std::uint32_t>(std::stoul(fields[1]));
  entry.group = static_cast<std::uint32_t>(std::stoul(fields[3]));
  // An ended process whose exit nobody has collected yet still counts one thread here; it runs none.
  const bool ended = state == 'Z' || state == 'X';
  entry.threads = ended ? 0 : static_cast<std::uint32_t>(std::stoul(fields[17]));
  entry.stopped = state == 'T' || state == 't';
  entry.exe_name = exe_name_of(proc_dir, comm);
  return entry;
}

// The real user id from /proc/PID/status ("Uid:\treal\teffective\tsaved\tfs").
std::optional<uid_t> real_user_of(const fs::path& proc_dir) {
  const std::string status = read_file(proc_dir / "status");
  const auto at = status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  std::istringstream line(status.substr(at + 5, 32));
  unsigned long uid = 0;
  if (!(line >> uid)) return std::nullopt;
  return static_cast<uid_t>(uid);
}

// kill() reads 0 as this process group and a negative id (any id above INT_MAX once cast) as a
// group or, for -1, every process the user may signal: a process id is none of those.
bool names_one_process(std::uint32_t pid) {
  return pid > 0 && pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max());
}

Result<std::vector<ProcessEntry>> this_users_processes() {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return fail(io_error_text(ec));
  // Only this user's processes: on a shared machine another user's program that carries the game's
  // name must neither hold the launcher back nor be ended by a launcher that runs as root.
  const uid_t me = ::getuid();
  std::vector<ProcessEntry> out;
  for (const auto& dir : it) {
    const std::string name = dir.path().filename().string();
    std::uint32_t pid = 0;
    const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc{} || end != name.data() + name.size()) continue;
    // A process may end between the listing and the read; it is simply not in the snapshot.
    if (real_user_of(dir.path()) != me) continue;
    if (auto entry = read_process(dir.path(), pid)) out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace

Result<std::vector<ProcessEntry>> PosixPlatform::process_snapshot() const {
  return this_users_processes();
}

Status PosixPlatform::terminate_process(std::uint32_t pid) {
  if (!names_one_process(pid)) return fail(io_error_text(std::make_error_code(std::errc::no_such_process)));
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return fail(io_error_text(last_os_error()));
  return {};
}

Status PosixPlatform::stop_process(std::uint32_t pid) {
  if (!names_one_process(pid)) return fail(io_error_text(std::make_error_code(std::errc::no_such_process)));
  if (::kill(static_cast<pid_t>(pid), SIGSTOP) != 0) return fail(io_error_text(last_os_error()));
  return {};
}

Status PosixPlatform::continue_process(std::uint32_t pid) {
  if (!names_one_process(pid)) return fail(io_error_text(std::make_error_code(std::errc::no_such_process)));
  if (::kill(static_cast<pid_t>(pid), SIGCONT) != 0) return fail(io_error_text(last_os_error()));
  return {};
}

bool PosixPlatform::may_terminate_process(std::uint32_t pid) const {
  if (!names_one_process(pid)) return true;
  // A probe signal is refused with EPERM exactly when a real one would be; a process that has
  // already gone is not one the user is kept from ending.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != EPERM;
}

}  // namespace kavesk::platform
