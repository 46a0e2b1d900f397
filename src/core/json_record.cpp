#include "core/json_record.hpp"

#include <algorithm>
#include <set>

namespace kavesk::json {
namespace {

struct DuplicateKey {
  std::string key;
};

struct TooDeep {};

// Copying and comparing a parsed value recurse once per level, so a text nested far deeper than any
// record could be ends the process on the stack before a reader sees it. No record comes near this.
constexpr int MAX_NESTING = 256;

std::string number_text(const Json& v) {
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return v.dump();
}

// The library takes a NUL byte for the end of its input and reads no further, so "1\0garbage" would
// pass as 1. JSON never holds a raw NUL (not even inside a string), so any NUL ends the read here.
std::optional<std::string> nul_byte_error(std::string_view text) {
  const auto at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  const auto before = text.substr(0, at);
  const auto line_start = before.rfind('\n');
  const std::size_t line = static_cast<std::size_t>(std::ranges::count(before, '\n')) + 1;
  const std::size_t column = line_start == std::string_view::npos ? at + 1 : at - line_start;
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
         ": syntax error - unexpected NUL byte";
}

}  // namespace

Result<Json> parse_strict(std::string_view text) {
  if (auto error = nul_byte_error(text)) return fail(std::move(*error));
  // nlohmann keeps the last of two equal keys; a stack of key sets, one per open object, catches
  // the repeat while parsing.
  std::vector<std::set<std::string>> open_objects;
  const Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        if (depth >= MAX_NESTING) throw TooDeep{};
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::array_start:
        if (depth >= MAX_NESTING) throw TooDeep{};
        break;
      case Json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second) {
          throw DuplicateKey{parsed.get<std::string>()};
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), check);
  } catch (const DuplicateKey& dup) {
    return fail("duplicate field `" + dup.key + "`");
  } catch (const TooDeep&) {
    return fail("recursion limit exceeded");
  } catch (const Json::exception& e) {
    // Not only syntax: a number beyond a double (1e999) is an out_of_range error of the library.
    return fail(e.what());
  }
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::string:
      return "string " + value.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + number_text(value) + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::object:
      return "map";
    case Json::value_t::array:
      return "sequence";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

RecordReader::RecordReader(const Json& value, std::string_view record, std::vector<std::string_view> fields)
    : value_(value), fields_(std::move(fields)) {
  const std::string expected = "struct " + std::string(record);
  if (value_.is_array()) {
    if (value_.size() != fields_.size()) {
      error_ = "invalid length " + std::to_string(value_.size()) + ", expected " + expected + " with " +
               std::to_string(fields_.size()) + " elements";
    }
  } else if (!value_.is_object()) {
    error_ = invalid_type(value_, expected);
  }
}

const Json* RecordReader::find(std::string_view field) const {
  if (value_.is_array()) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i] == field) return &value_[i];
    }
    return nullptr;
  }
  const auto it = value_.find(field);
  return it == value_.end() ? nullptr : &*it;
}

RecordReader& RecordReader::failed(std::string text) {
  error_ = std::move(text);
  return *this;
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kavesk::json
