#pragma once
// Operating-system failures become text in one place: the system's message and its code, as
// "{message} (os error {code})". The client update hints read the code back from that text.

#include <filesystem>
#include <string>
#include <system_error>

namespace kavesk {

std::string io_error_text(const std::error_code& error);
std::string io_error_text(const std::filesystem::filesystem_error& error);

// The code of the last failed system call, for io_error_text.
std::error_code last_os_error();

}  // namespace kavesk
