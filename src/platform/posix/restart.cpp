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
  std::vector<std::string> owned(args);
  const auto argv = argv_of(owned);
  ::execv(program.c_str(), argv.data());
  return fail(io_error_text(last_os_error()));
}

}  // namespace kavesk::platform
