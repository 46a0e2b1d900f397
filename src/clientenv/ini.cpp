#include "clientenv/ini.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "clientenv/file_replace.hpp"
#include "core/files.hpp"
#include "core/io_error.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace kavesk::clientenv {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view SECTION = "Game";
constexpr std::size_t MAX_VALUE_UNITS = 32767;

// The file's text as code units: bytes for 8-bit files, UTF-16 units for UTF-16LE ones. Working on
// units rather than decoded text keeps every byte we do not change exactly as it was.
template <class Unit>
using Text = std::basic_string<Unit>;

template <class Unit>
bool is_blank(Unit c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

template <class Unit>
std::basic_string_view<Unit> trim(std::basic_string_view<Unit> s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

template <class Unit>
bool names_match(std::basic_string_view<Unit> a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto unit = static_cast<std::make_unsigned_t<Unit>>(a[i]);
    if (fold(unit) != fold(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// One line of the file: [begin, end) is its content, [end, next) its line ending.
struct Line {
  std::size_t begin, end, next;
};

template <class Unit>
std::vector<Line> split_lines(const Text<Unit>& text) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    std::size_t next = end;
    if (next < text.size() && text[next] == '\r') ++next;
    if (next < text.size() && text[next] == '\n') ++next;
    lines.push_back({pos, end, next});
    pos = next;
  }
  return lines;
}

enum class Kind { blank, comment, section, entry };

template <class Unit>
struct Parsed {
  Kind kind = Kind::blank;
  std::basic_string_view<Unit> name;   // section or key name, trimmed
  std::basic_string_view<Unit> value;  // trimmed; entries only
  std::size_t value_begin = 0;         // offset of the text after '=' within the whole line
};

template <class Unit>
Parsed<Unit> parse_line(std::basic_string_view<Unit> line, bool first_line) {
  Parsed<Unit> out;
  // A UTF-8 byte-order mark at the very start belongs to no name.
  std::size_t skipped = 0;
  if constexpr (sizeof(Unit) == 1) {
    if (first_line && line.starts_with("\xEF\xBB\xBF")) skipped = 3;
  }
  line.remove_prefix(skipped);
  const auto content = trim(line);
  if (content.empty()) return out;
  if (content.front() == ';') {
    out.kind = Kind::comment;
    return out;
  }
  if (content.front() == '[') {
    out.kind = Kind::section;
    auto inner = content.substr(1);
    if (const auto close = inner.find(']'); close != inner.npos) inner = inner.substr(0, close);
    out.name = trim(inner);
    return out;
  }
  out.kind = Kind::entry;
  const auto eq = line.find('=');
  if (eq == line.npos) {
    out.name = content;
    out.value_begin = skipped + line.size();
    return out;
  }
  out.name = trim(line.substr(0, eq));
  out.value = trim(line.substr(eq + 1));
  out.value_begin = skipped + eq + 1;
  return out;
}

// Where section Game and the key sit in the file. The first section of that name is the one used,
// and within it the first line of the key, as the profile functions do.
struct Location {
  std::optional<std::size_t> section;  // index of the section's header line
  std::size_t section_last = 0;        // index of the section's last non-blank line
  std::optional<std::size_t> key;      // index of the key's line
};

template <class Unit>
Location locate(const Text<Unit>& text, const std::vector<Line>& lines, std::string_view key) {
  Location at;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::basic_string_view<Unit> line(text.data() + lines[i].begin, lines[i].end - lines[i].begin);
    const auto parsed = parse_line(line, i == 0);
    if (parsed.kind == Kind::section) {
      if (at.section) break;
      if (names_match(parsed.name, SECTION)) at.section = at.section_last = i;
      continue;
    }
    if (!at.section) continue;
    if (parsed.kind != Kind::blank) at.section_last = i;
    if (parsed.kind == Kind::entry && !at.key && names_match(parsed.name, key)) at.key = i;
  }
  return at;
}

// A quoted value is given without its quotes, as GetPrivateProfileString does.
template <class Unit>
std::basic_string_view<Unit> unquote(std::basic_string_view<Unit> value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

template <class Unit>
std::optional<std::basic_string_view<Unit>> find_value(const Text<Unit>& text, std::string_view key) {
  const auto lines = split_lines(text);
  const Location at = locate(text, lines, key);
  if (!at.key) return std::nullopt;
  const Line& line = lines[*at.key];
  const std::basic_string_view<Unit> content(text.data() + line.begin, line.end - line.begin);
  return unquote(parse_line(content, *at.key == 0).value);
}

template <class Unit>
Text<Unit> line_ending_of(const Text<Unit>& text) {
  // New lines follow the file's own convention; a file without one gets the Windows ending.
  const auto lf = text.find(static_cast<Unit>('\n'));
  if (lf != Text<Unit>::npos && (lf == 0 || text[lf - 1] != '\r')) return Text<Unit>(1, '\n');
  return Text<Unit>{'\r', '\n'};
}

template <class Unit>
Text<Unit> widen(std::string_view ascii) {
  return Text<Unit>(ascii.begin(), ascii.end());
}

template <class Unit>
Text<Unit> edited(Text<Unit> text, std::string_view key, const std::optional<Text<Unit>>& value) {
  const auto lines = split_lines(text);
  const Location at = locate(text, lines, key);
  const Text<Unit> eol = line_ending_of(text);
  if (at.key) {
    const Line& line = lines[*at.key];
    if (!value) return text.erase(line.begin, line.next - line.begin);
    const std::basic_string_view<Unit> content(text.data() + line.begin, line.end - line.begin);
    const auto parsed = parse_line(content, *at.key == 0);
    // The key keeps its own spelling and spacing; only what follows '=' changes.
    Text<Unit> replacement(content.substr(0, parsed.value_begin));
    if (parsed.value_begin == content.size() && content.find('=') == content.npos) replacement += '=';
    replacement += *value;
    return text.replace(line.begin, line.end - line.begin, replacement);
  }
  if (!value) return text;
  Text<Unit> entry = widen<Unit>(key) + Text<Unit>(1, '=') + *value + eol;
  if (at.section) {
    const Line& last = lines[at.section_last];
    // A last line without its own ending (the end of the file) gets one before the new entry.
    if (last.next == last.end) entry = eol + entry;
    return text.insert(last.next, entry);
  }
  Text<Unit> tail;
  if (!text.empty() && text.back() != '\n' && text.back() != '\r') tail += eol;
  tail += widen<Unit>("[") + widen<Unit>(SECTION) + widen<Unit>("]") + eol + entry;
  return text + tail;
}

// A file that starts with a UTF-16 byte-order mark is UTF-16 in that byte order (the profile
// functions read and write both); any other is 8-bit text.
enum class Encoding { narrow, utf16le, utf16be };

Encoding encoding_of(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("\xFF\xFE", 2))) return Encoding::utf16le;
  if (bytes.starts_with(std::string_view("\xFE\xFF", 2))) return Encoding::utf16be;
  return Encoding::narrow;
}

std::u16string units_of(std::string_view bytes, Encoding encoding) {
  const std::size_t low = encoding == Encoding::utf16be ? 1 : 0;
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i + low]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1 - low]) << 8));
  }
  return units;
}

std::string bytes_of(std::u16string_view units, Encoding encoding) {
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t u : units) {
    const char low = static_cast<char>(u & 0xFF);
    const char high = static_cast<char>(u >> 8);
    bytes += encoding == Encoding::utf16be ? high : low;
    bytes += encoding == Encoding::utf16be ? low : high;
  }
  return bytes;
}

std::u16string cut_to_limit(std::u16string_view value) {
  if (value.size() <= MAX_VALUE_UNITS) return std::u16string(value);
  std::size_t n = MAX_VALUE_UNITS;
  // Never leave half of a surrogate pair at the cut.
  if (value[n - 1] >= 0xD800 && value[n - 1] <= 0xDBFF) --n;
  return std::u16string(value.substr(0, n));
}

bool breaks_lines(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos;
}

// A key that could be read as a section, a comment or part of another entry would change the file's
// structure instead of one value.
bool is_usable_key(std::string_view key) {
  return !key.empty() && !breaks_lines(key) && key.find('=') == key.npos && key.front() != '[' &&
         key.front() != ';';
}

}  // namespace

std::optional<std::string> read_ini_value_at(int dir, const std::string& name, std::string_view key) {
  const auto bytes = read_file_bytes_at(dir, name);
  if (!bytes) return std::nullopt;
  std::u16string value;
  if (const auto encoding = encoding_of(*bytes); encoding != Encoding::narrow) {
    const std::u16string units = units_of(std::string_view(*bytes).substr(2), encoding);
    const auto found = find_value(units, key);
    if (!found) return std::nullopt;
    value = cut_to_limit(*found);
  } else {
    const auto found = find_value(*bytes, key);
    if (!found) return std::nullopt;
    // 8-bit values are taken as UTF-8; bytes that are not become U+FFFD.
    value = cut_to_limit(utf8_to_utf16(*found));
  }
  if (value.empty()) return std::nullopt;
  return utf16_to_utf8(value);
}

Status write_ini_value_at(int dir, const std::string& name, std::string_view key,
                          std::optional<std::string_view> value) {
  // A line break in a key or value would add lines of its own to the file.
  if (!is_usable_key(key) || (value && breaks_lines(*value))) {
    return fail(io_error_text(std::make_error_code(std::errc::invalid_argument)));
  }
  auto bytes = read_file_bytes_at(dir, name);
  // A missing file is written as one that holds the head alone would be, and then written even when
  // the change leaves nothing else in it.
  const bool missing = !bytes && bytes.error() == std::errc::no_such_file_or_directory;
  if (missing) bytes = std::string(NEW_INI_HEAD);
  if (!bytes) return fail(settings_failure_text(bytes.error()));

  std::string out;
  if (const auto encoding = encoding_of(*bytes); encoding != Encoding::narrow) {
    const std::string_view body = std::string_view(*bytes).substr(2);
    std::optional<std::u16string> wide;
    if (value) wide = utf8_to_utf16(*value);
    // An odd trailing byte is not ours to interpret; it goes back where it was.
    const std::string_view odd_byte = body.substr(body.size() - body.size() % 2);
    out = bytes->substr(0, 2) + bytes_of(edited(units_of(body, encoding), key, wide), encoding);
    out += odd_byte;
  } else {
    std::optional<std::string> narrow;
    if (value) narrow = std::string(*value);
    out = edited(*bytes, key, narrow);
  }
  if (out == *bytes && !missing) return {};
  if (const auto error = replace_file_at(dir, name, out)) return fail(settings_failure_text(error));
  return {};
}

std::optional<std::string> read_ini_value(const fs::path& file, std::string_view key) {
  const auto folder = open_folder(file.has_parent_path() ? file.parent_path() : fs::path("."));
  if (!folder) return std::nullopt;
  return read_ini_value_at(folder->get(), file.filename().string(), key);
}

Status write_ini_value(const fs::path& file, std::string_view key, std::optional<std::string_view> value) {
  std::error_code ec;
  if (file.has_parent_path()) {
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail(io_error_text(ec));
  }
  const auto folder = open_folder(file.has_parent_path() ? file.parent_path() : fs::path("."));
  if (!folder) return fail(io_error_text(folder.error()));
  return write_ini_value_at(folder->get(), file.filename().string(), key, value);
}

}  // namespace kavesk::clientenv
