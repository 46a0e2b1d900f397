#include <fcntl.h>
#include <unistd.h>

#include "core/io_error.hpp"
#include "platform/posix/posix_platform.hpp"
#include "platform/posix/spawn.hpp"

namespace kavesk::platform {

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
  if (start.through_descriptor && ::fcntl(judged->file.get(), F_SETFD, 0) != 0)
    return fail(io_error_text(last_os_error()));
  ::execv(start.path.c_str(), argv.data());
  return fail(io_error_text(last_os_error()));
}

}  // namespace kavesk::platform
