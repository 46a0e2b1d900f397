#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/io_error.hpp"
#include "platform/posix/posix_platform.hpp"
#include "platform/posix/spawn.hpp"

namespace kavesk::platform {

namespace {

// Marks every descriptor above the standard ones close-on-exec, so that a failed exec still leaves this
// process its own. The restart comes once the work's threads have ended, so none opens another meanwhile.
Status close_all_on_exec() {
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return {};
  if (errno != ENOSYS && errno != EINVAL) return fail(io_error_text(last_os_error()));
  std::error_code error;
  std::vector<int> open;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (parsed == std::errc{} && fd > STDERR_FILENO) open.push_back(fd);
  }
  if (error) return fail(io_error_text(error));
  // The listing's own descriptor is among them and gone by now; it is no one's to keep.
  for (const int fd : open) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)
      return fail(io_error_text(last_os_error()));
  }
  return {};
}

}  // namespace

fs::path this_program_path() {
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : path;
}

Status restart_program(const fs::path& program, const std::vector<std::string>& args) {
  if (program.empty()) return fail(io_error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
  // What an update left at the program's place starts only when it passes as the program did.
  const auto judged = judge_program(program);
  if (!judged) return fail(judged.error());
  std::vector<std::string> owned(args);
  const auto argv = argv_of(owned);
  const auto start = start_path_of({judged->file.get(), judged->folder.get(), judged->name});
  // The new run gets what any program the launcher starts gets: the standard descriptors and what it is
  // handed (its own file, when it starts through that), nothing else this process still holds.
  if (const auto closed = close_all_on_exec(); !closed) return closed;
  if (start.through_descriptor && ::fcntl(judged->file.get(), F_SETFD, 0) != 0)
    return fail(io_error_text(last_os_error()));
  ::execv(start.path.c_str(), argv.data());
  return fail(io_error_text(last_os_error()));
}

}  // namespace kavesk::platform
