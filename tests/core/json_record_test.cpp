/*
 * Tests the strict JSON parser and the record reader built on it. parse_strict turns text into a
 * Json or an error string. read<T> then maps the parsed value to a record through a RecordReader,
 * which each record type drives with required and optional calls and closes with finish. A table
 * of cases pins the error wording for duplicates, missing and mistyped fields, number ranges and
 * the array form. Further tests cover NUL bytes, nesting depth, the full unsigned range and sorted
 * output keys.
 */
#include "core/json_record.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavesk::json {
namespace {

// A record with one field of each kind the readers support.
struct Sample {
  std::string name;
  bool flag = false;
  std::uint32_t count = 0;
  std::optional<std::string> note;

  // The name list handed to RecordReader fixes the declaration order that the array form follows
  // by position; finish gives either the filled record or the error.
  static Result<Sample> read(const Json& v) {
    Sample s;
    RecordReader r(v, "Sample", {"name", "flag", "count", "note"});
    r.required("name", s.name).required("flag", s.flag).required("count", s.count).optional("note", s.note);
    return r.finish(s);
  }
};

struct Case {
  const char* label;
  const char* text;
  const char* error;  // empty: the read succeeds
  // Lets gtest show the case's label, not its raw fields, in test names and failure output.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }
};

class RecordRules : public ::testing::TestWithParam<Case> {};

TEST_P(RecordRules, FollowTheSharedReadingRules) {
  const Case& c = GetParam();
  auto parsed = parse_strict(c.text);
  // A parse failure is folded into the same Result, so one check covers both parse and read
  // errors; not_json and the overflow cases take this path.
  Result<Sample> record = parsed ? read<Sample>(*parsed) : Result<Sample>(fail(parsed.error()));
  if (std::string(c.error).empty()) {
    ASSERT_TRUE(record.has_value()) << record.error();
  } else {
    ASSERT_FALSE(record.has_value());
    // Only a substring is checked, so the full message may carry more context around the expected
    // wording.
    EXPECT_THAT(record.error(), ::testing::HasSubstr(c.error));
  }
}

// Duplicates are refused even in a nested object under a key that Sample ignores. Too_wide uses
// 4294967296, which is 2^32, one past the u32 maximum. A fraction is a type error, while a
// negative or too-wide integer is a value error. The array form maps elements to fields by
// position, so a length other than four fails on length.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordRules,
    ::testing::Values(
        Case{"by_name", R"({"count":1,"flag":true,"name":"a"})", ""},
        Case{"unknown_keys_ignored", R"({"name":"a","flag":false,"count":0,"extra":[1,2]})", ""},
        Case{"optional_null", R"({"name":"a","flag":false,"count":0,"note":null})", ""},
        Case{"duplicate_key", R"({"name":"a","name":"b","flag":false,"count":0})", "duplicate field `name`"},
        Case{"duplicate_key_nested_elsewhere", R"({"name":"a","flag":false,"count":0,"x":{"k":1,"k":2}})",
             "duplicate field `k`"},
        Case{"missing_required", R"({"name":"a","flag":false})", "missing field `count`"},
        Case{"null_required", R"({"name":null,"flag":false,"count":0})",
             "invalid type: null, expected a string"},
        Case{"wrong_type", R"({"name":"a","flag":"true","count":0})",
             "invalid type: string \"true\", expected a boolean"},
        Case{"negative_unsigned", R"({"name":"a","flag":true,"count":-1})",
             "invalid value: integer `-1`, expected u32"},
        Case{"too_wide", R"({"name":"a","flag":true,"count":4294967296})",
             "invalid value: integer `4294967296`, expected u32"},
        Case{"fraction", R"({"name":"a","flag":true,"count":1.5})",
             "invalid type: floating point `1.5`, expected u32"},
        Case{"array_form", R"(["a", true, 7, null])", ""},
        Case{"array_form_short", R"(["a", true, 7])",
             "invalid length 3, expected struct Sample with 4 elements"},
        Case{"array_form_wrong_type", R"(["a", 1, 7, null])",
             "invalid type: integer `1`, expected a boolean"},
        Case{"not_an_object", R"("text")", "invalid type: string \"text\", expected struct Sample"},
        Case{"not_json", R"({"name": )", "parse error"},
        // Beyond a double: the library reports these as out_of_range, not as a parse error.
        Case{"number_beyond_double", R"({"name":"a","flag":true,"count":1e999})", "number overflow"},
        Case{"negative_beyond_double", R"({"name":"a","flag":true,"count":-9e444})", "number overflow"},
        Case{"unknown_member_beyond_double", R"({"name":"a","flag":true,"count":1,"x":[9e444]})",
             "number overflow"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ParseStrict, RefusesATextThatGoesOnAfterANulByte) {
  using namespace std::string_literals;
  // Each text has a NUL byte after or inside what would otherwise be a complete value, and each
  // must fail as a parse error.
  for (const std::string& text : {"123\0"s, "{\"a\":1}\0{\"a\":2}"s, "{\"a\":1}  \0"s, "\0"s, "\"a\0b\""s}) {
    auto parsed = parse_strict(text);
    ASSERT_FALSE(parsed) << ::testing::PrintToString(text);
    EXPECT_THAT(parsed.error(), ::testing::HasSubstr("parse error")) << ::testing::PrintToString(text);
  }
  EXPECT_EQ(parse_strict("\n\n  {\"a\":1}\0"s).error(),
            "parse error at line 3, column 10: syntax error - unexpected NUL byte");
  // An escaped NUL inside a string is plain JSON.
  EXPECT_EQ(parse_strict(R"("a\u0000b")"), Json("a\0b"s));
}

// [[...[]...]] or {"k":{"k":...{}}}, `levels` containers deep.
std::string nested(std::size_t levels, bool objects) {
  // For example, levels 3 gives [[[]]].
  if (!objects) return std::string(levels, '[') + std::string(levels, ']');
  std::string text;
  // This adds levels-1 wrappers, then the innermost {}, then levels-1 closing braces; levels 2
  // gives {"k":{}}.
  for (std::size_t i = 1; i < levels; ++i) text += R"({"k":)";
  return text + "{}" + std::string(levels - 1, '}');
}

TEST(ParseStrict, NestingBeyondTheBoundIsRefusedBeforeAnyCopy) {
  struct Depth {
    std::size_t levels;
    bool accepted;
  };
  // 256 is the deepest level accepted and 257 the first refused; 100000 checks that a far deeper
  // text is refused with the same message.
  for (const auto& [levels, accepted] : {Depth{256, true}, Depth{257, false}, Depth{100000, false}}) {
    for (const bool objects : {false, true}) {
      auto parsed = parse_strict(nested(levels, objects));
      ASSERT_EQ(parsed.has_value(), accepted) << levels << (objects ? " objects" : " arrays");
      if (!parsed) {
        EXPECT_EQ(parsed.error(), "recursion limit exceeded");
      } else {
        const Json copy = *parsed;  // copying recurses per level; what is accepted must copy safely
        EXPECT_EQ(copy, *parsed);
      }
    }
  }
}

TEST(RecordReader, ArrayFormMapsFieldsInDeclarationOrder) {
  // Dereferencing without a check relies on the literal being valid JSON.
  auto record = read<Sample>(*parse_strict(R"(["n", true, 42, "x"])"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->name, "n");
  EXPECT_TRUE(record->flag);
  EXPECT_EQ(record->count, 42u);
  EXPECT_EQ(record->note, "x");
}

TEST(RecordReader, FullUnsignedRangeFits) {
  // This is 2^64-1, the largest uint64_t, which a double cannot hold exactly, so exact equality
  // shows no precision was lost.
  auto v = read<std::uint64_t>(*parse_strict("18446744073709551615"));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 18446744073709551615ull);
}

TEST(JsonWriting, KeysComeOutSortedBytewise) {
  Json j;
  j["b"] = 1;
  j["B"] = 2;
  j["a"] = 3;
  // Bytewise order puts uppercase B (0x42) before a (0x61) and b, whatever the insertion order.
  EXPECT_EQ(dump_compact(j), R"({"B":2,"a":3,"b":1})");
}

}  // namespace
}  // namespace kavesk::json
