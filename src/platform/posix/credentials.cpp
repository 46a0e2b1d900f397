#include "platform/posix/posix_platform.hpp"

namespace kavesk::platform {

// Placeholder until the Secret Service backend lands: nothing is stored.
Result<std::optional<std::string>> PosixPlatform::read_credential(std::string_view) {
  return std::nullopt;
}
Status PosixPlatform::write_credential(std::string_view, std::string_view) {
  return fail("credential store unavailable");
}
Status PosixPlatform::delete_credential(std::string_view) {
  return {};
}

}  // namespace kavesk::platform
