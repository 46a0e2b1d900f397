#include "platform/posix/posix_platform.hpp"

namespace kavesk::platform {

Status PosixPlatform::open_with_desktop(std::string_view target) {
  // xdg-open finds the desktop's handler; it is started without a shell, so the address is one
  // argument whatever it holds. It hands over to the handler and ends quickly, so it is waited for.
  const auto code = run_command("xdg-open", {std::string(target)});
  if (!code) return fail(code.error());
  if (*code != 0) return fail("xdg-open failed");
  return {};
}

}  // namespace kavesk::platform
