#include "platform/posix/posix_platform.hpp"

namespace kavesk::platform {

// Linux has no registry: nothing is ever found there, and removing a value has nothing to do.
std::optional<std::string> PosixPlatform::read_registry_string(std::string_view, std::string_view) {
  return std::nullopt;
}

Status PosixPlatform::delete_registry_value(std::string_view, std::string_view) {
  return {};
}

}  // namespace kavesk::platform
