#pragma once
// Path rules of the Windows build, written as pure functions of text so that they can be checked on
// any machine. The Linux backend uses the native rules of core/paths.hpp and folders.hpp instead.

#include <string>
#include <string_view>

namespace kavesk::windows_text {

// Absolute in the Windows sense (a drive letter with a root, or a UNC, "\\?\" or "\\.\" prefix) and
// shorter than 255 UTF-16 code units.
bool is_short_absolute_path(std::string_view path);

// Every '/' turned into '\', then every trailing '\' removed: "C:\" becomes "C:".
std::string normalize_path(std::string_view path);

// Equal prefixes (the drive letter in either case), the same rootedness, and the same components
// byte for byte; repeated separators and "." components do not count.
bool same_path(std::string_view a, std::string_view b);

}  // namespace kavesk::windows_text
