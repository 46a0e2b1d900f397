/*
 * Table tests for three Windows path helpers, normalize_path, same_path and
 * is_short_absolute_path, plus exact length limits counted in UTF-16 units.
 */
#include "clientenv/windows_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kavesk::windows_text {
namespace {

struct NormalizeCase {
  std::string in, out;
};
class WindowsNormalize : public testing::TestWithParam<NormalizeCase> {};

TEST_P(WindowsNormalize, TurnsSlashesAndDropsTrailingSeparators) {
  EXPECT_EQ(normalize_path(GetParam().in), GetParam().out);
}

// Slashes become backslashes and every trailing separator is dropped, even a drive root's, while a
// UNC path keeps its leading pair.
INSTANTIATE_TEST_SUITE_P(Cases, WindowsNormalize,
                         testing::Values(NormalizeCase{"C:/Games/RDR2//", "C:\\Games\\RDR2"},
                                         NormalizeCase{"C:\\", "C:"}, NormalizeCase{"C:/", "C:"},
                                         NormalizeCase{"\\\\srv\\share\\", "\\\\srv\\share"},
                                         NormalizeCase{"Games\\RDR2", "Games\\RDR2"}));

struct SameCase {
  std::string a, b;
  bool same;
};
class WindowsSamePath : public testing::TestWithParam<SameCase> {};

TEST_P(WindowsSamePath, ComparesDriveLetterWithoutCaseAndEverythingElseExactly) {
  EXPECT_EQ(same_path(GetParam().a, GetParam().b), GetParam().same) << GetParam().a << " vs " << GetParam().b;
  // Both argument orders are checked, so same_path must be symmetric.
  EXPECT_EQ(same_path(GetParam().b, GetParam().a), GetParam().same);
}

// Only the drive letter ignores case. "." segments and doubled separators make no difference, and
// slashes and backslashes are alike. A UNC server name must match exactly, and the drive-relative
// C:Games differs from C:\Games.
INSTANTIATE_TEST_SUITE_P(Cases, WindowsSamePath,
                         testing::Values(SameCase{"C:/Games/RDR2/", "c:\\Games\\RDR2", true},
                                         SameCase{"C:\\games", "C:\\Games", false},
                                         SameCase{"C:\\", "c:", true},
                                         SameCase{"C:\\Games\\.\\RDR2", "C:\\Games\\\\RDR2", true},
                                         SameCase{"C:\\Games", "D:\\Games", false},
                                         SameCase{"C:Games", "C:\\Games", false},
                                         SameCase{"\\\\srv\\share\\x", "//srv/share/x", true},
                                         SameCase{"\\\\srv\\share\\x", "\\\\SRV\\share\\x", false}));

struct AbsoluteCase {
  std::string path;
  bool passes;
};
class WindowsShortAbsolute : public testing::TestWithParam<AbsoluteCase> {};

TEST_P(WindowsShortAbsolute, NeedsARootedPrefix) {
  EXPECT_EQ(is_short_absolute_path(GetParam().path), GetParam().passes);
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowsShortAbsolute,
                         testing::Values(AbsoluteCase{"C:\\Games\\RDR2", true},
                                         AbsoluteCase{"c:/Games", true}, AbsoluteCase{"Games\\RDR2", false},
                                         AbsoluteCase{"C:Games", false}, AbsoluteCase{"\\Games", false},
                                         AbsoluteCase{"\\\\srv\\share\\g", true},
                                         AbsoluteCase{"\\\\?\\C:\\Games", true}, AbsoluteCase{"", false}));

TEST(WindowsShortAbsolute, CountsUtf16UnitsBelow255) {
  const std::string head = "C:\\";
  EXPECT_TRUE(is_short_absolute_path(head + std::string(251, 'a')));   // 254 units
  EXPECT_FALSE(is_short_absolute_path(head + std::string(252, 'a')));  // 255 units
  // A Cyrillic letter is one unit (two UTF-8 bytes); a character above U+FFFF is two units.
  std::string cyrillic = head;
  for (int i = 0; i < 251; ++i) cyrillic += "я";
  // 251 Cyrillic letters take 502 bytes but only 251 units, so this path is 254 units and passes.
  EXPECT_TRUE(is_short_absolute_path(cyrillic));
  // The four-byte character counts as two units: 3 + 250 + 2 = 255 fails, and 3 + 249 + 2 = 254
  // passes.
  EXPECT_FALSE(is_short_absolute_path(head + std::string(250, 'a') + "\xF0\x9F\x8E\xAE"));  // 255 units
  EXPECT_TRUE(is_short_absolute_path(head + std::string(249, 'a') + "\xF0\x9F\x8E\xAE"));   // 254 units
}

}  // namespace
}  // namespace kavesk::windows_text
