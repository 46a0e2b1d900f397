#include <spawn.h>
#include <sys/wait.h>

#include "core/io_error.hpp"
#include "platform/posix/posix_platform.hpp"

extern char** environ;

namespace kavesk::platform {

Status PosixPlatform::open_with_desktop(std::string_view target) {
  // xdg-open finds the desktop's handler; it is started without a shell, so the address is one
  // argument whatever it holds.
  std::string arg(target);
  char* argv[] = {const_cast<char*>("xdg-open"), arg.data(), nullptr};
  pid_t pid = 0;
  if (const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ); rc != 0) {
    return fail(io_error_text(std::error_code(rc, std::generic_category())));
  }
  // xdg-open hands over to the handler and ends quickly; reap it so no zombie stays behind.
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("xdg-open failed");
  return {};
}

}  // namespace kavesk::platform
