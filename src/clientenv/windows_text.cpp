/*
 * Reads Windows path text without touching the file system. parse splits a path into a prefix,
 * whether it is rooted, and its non-empty components other than ".". same_path normalizes both
 * sides before parsing them, and is_short_absolute_path needs both a prefix and a root.
 */
#include "clientenv/windows_text.hpp"

#include <vector>

#include "core/text.hpp"

namespace kavesk::windows_text {
namespace {

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

bool is_drive_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

struct Parsed {
  std::string prefix;  // "c:" (letter folded), "\\server\share", "\\?\...", or empty
  bool rooted = false;
  std::vector<std::string_view> components;
};

std::size_t component_end(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size() && !is_separator(text[end])) ++end;
  return end;
}

// Splits the prefix off the text; gives the prefix and where the rest starts.
std::pair<std::string, std::size_t> split_prefix(std::string_view text) {
  if (text.size() >= 2 && is_drive_letter(text[0]) && text[1] == ':') {
    // Only the drive letter is folded. A device prefix such as "\\?\C:" keeps its case.
    return {ascii_lower(text.substr(0, 2)), 2};
  }
  if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
    // "\\?\" and "\\.\" take one more component (a drive, a device or "UNC"); "\\server\share" two.
    const bool device = text.size() >= 4 && (text[2] == '?' || text[2] == '.') && is_separator(text[3]);
    const std::size_t first = device ? 4 : 2;
    const std::size_t server_end = component_end(text, first);
    // When the server or share is missing, no prefix is found. "\\srv" then parses as rooted, with
    // the component srv.
    if (server_end == first) return {"", 0};
    if (device) return {std::string(text.substr(0, server_end)), server_end};
    if (server_end >= text.size()) return {"", 0};
    const std::size_t share_end = component_end(text, server_end + 1);
    if (share_end == server_end + 1) return {"", 0};
    return {std::string(text.substr(0, share_end)), share_end};
  }
  return {"", 0};
}

Parsed parse(std::string_view text) {
  Parsed out;
  auto [prefix, pos] = split_prefix(text);
  out.prefix = std::move(prefix);
  // UNC and device prefixes imply a root; a drive letter needs a separator after it.
  out.rooted =
      (!out.prefix.empty() && out.prefix.size() > 2) || (pos < text.size() && is_separator(text[pos]));
  while (pos < text.size()) {
    const std::size_t end = component_end(text, pos);
    const auto part = text.substr(pos, end - pos);
    // pos jumps past the separator, so repeated separators give empty parts, and those are
    // dropped. ".." is kept as a component.
    if (!part.empty() && part != ".") out.components.push_back(part);
    pos = end + 1;
  }
  return out;
}

}  // namespace

bool is_short_absolute_path(std::string_view path) {
  const Parsed parsed = parse(path);
  // Up to 254 UTF-16 units pass.
  return !parsed.prefix.empty() && parsed.rooted && utf16_length(path) < 255;
}

std::string normalize_path(std::string_view path) {
  std::string text(path);
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return text;
}

bool same_path(std::string_view a, std::string_view b) {
  const std::string na = normalize_path(a);
  const std::string nb = normalize_path(b);
  // Example: "C:/Games/" normalizes to "C:\Games" and compares equal to "c:\Games". Components
  // compare by case, so "games" would not match.
  const Parsed pa = parse(na);
  const Parsed pb = parse(nb);
  return pa.prefix == pb.prefix && pa.rooted == pb.rooted && pa.components == pb.components;
}

}  // namespace kavesk::windows_text
