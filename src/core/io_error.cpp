#include "core/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace kavesk {

std::string io_error_text(const std::error_code& error) {
  // strerror's text, not the category's, so the same code always reads the same way.
  const int code = error.value();
  const std::string message =
      (error.category() == std::generic_category() || error.category() == std::system_category())
          ? std::strerror(code)
          : error.message();
  return message + " (os error " + std::to_string(code) + ")";
}

std::string io_error_text(const std::filesystem::filesystem_error& error) {
  return io_error_text(error.code());
}

std::error_code last_os_error() {
  return {errno, std::generic_category()};
}

}  // namespace kavesk
