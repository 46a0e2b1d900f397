#pragma once
// Path text rules shared by every subsystem.

#include <filesystem>
#include <string>

namespace kavesk {

// The path's text with native separators and no trailing separator (the root itself stays "/").
std::string normalize_path(const std::filesystem::path& path);

// Whether two paths name the same folder by their text: repeated separators, "." components and a
// trailing separator do not count; every other component must match exactly.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kavesk
