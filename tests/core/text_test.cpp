#include "core/text.hpp"

#include <gtest/gtest.h>

namespace kavesk {
namespace {

TEST(Utf16Length, CountsCodeUnitsNotBytes) {
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("Игра"), 4u);              // 8 bytes, 4 units
  EXPECT_EQ(utf16_length("\xF0\x9F\x8E\xAE"), 2u);  // one astral character is a surrogate pair
  EXPECT_EQ(utf16_length("a\xFF"
                         "b"),
            3u);  // an invalid byte counts as one replacement unit
}

TEST(Utf16, RoundTripsAstralAndCyrillic) {
  const std::string text = "Путь \xF0\x9F\x8E\xAE C:\\Games";
  EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(text)), text);
}

TEST(Utf8Validation, RejectsOverlongsAndSurrogates) {
  EXPECT_TRUE(is_valid_utf8("Привет"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong '/'
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a lone surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));      // cut short
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode("\xE2\x80\x83 \tcode\xC2\xA0\n"), "code");  // em space, no-break space
  EXPECT_EQ(trim_unicode(" a b "), "a b");
  EXPECT_EQ(trim_unicode("   "), "");
}

TEST(FormatText, FillsHolesInOrder) {
  EXPECT_EQ(format_text("invalid args `{}` for command `{}`: {}", {"dir", "client_move", "why"}),
            "invalid args `dir` for command `client_move`: why");
  EXPECT_EQ(format_text("{} and {}", {"one"}), "one and {}");
}

TEST(FirstChars, NeverSplitsACharacter) {
  EXPECT_EQ(first_chars("Ошибка", 3), "Оши");
  EXPECT_EQ(first_chars("ab", 5), "ab");
}

}  // namespace
}  // namespace kavesk
