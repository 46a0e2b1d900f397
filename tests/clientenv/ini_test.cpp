/*
 * Tests reading and writing one key of the [Game] section of a CitizenFX.ini through
 * read_ini_value and write_ini_value. The Ini fixture gives each test a fresh temporary folder and
 * a file path below it. IniEdit runs each edit case twice: first on an 8-bit file, then on the
 * UTF-16LE form that utf16_file builds. Each run compares the whole file byte for byte. Other
 * tests cover reads, big-endian files, the value length cap, undecodable bytes, refused values and
 * failing writes.
 */
#include "clientenv/ini.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/text.hpp"
#include "support/held_file.hpp"
#include "support/temp_dir.hpp"

namespace kavesk::clientenv {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// UTF-16 bytes of a UTF-8 text (little-endian unless told), with the byte-order mark in front.
std::string utf16_file(std::string_view text, bool big_endian = false) {
  std::string out;
  // Putting U+FEFF in front gives the byte-order mark: "A" becomes FF FE 41 00 little-endian and
  // FE FF 00 41 big-endian.
  for (char16_t unit : u"\uFEFF" + utf8_to_utf16(text)) {
    // Each unit is split into its low and high byte, and big_endian only chooses which byte goes
    // first.
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    out += big_endian ? high : low;
    out += big_endian ? low : high;
  }
  return out;
}

class Ini : public testing::Test {
 protected:
  TempDir dir;
  // Declared after dir because its initializer reads dir.
  fs::path file = dir / "client" / "CitizenFX.ini";
};

TEST_F(Ini, NewFileStartsWithTheUtf16HeadThenTheKey) {
  ASSERT_TRUE(write_ini_value(file, "IVPath", "D:\\Игры\\RDR2"));
  EXPECT_EQ(read_file(file), utf16_file("[Game]\r\nIVPath=D:\\Игры\\RDR2\r\n"));
  // NEW_INI_HEAD is 18 bytes: the 2-byte mark plus the 8 characters of "[Game]\r\n" at two bytes
  // each.
  EXPECT_EQ(read_file(file).substr(0, 18), NEW_INI_HEAD);
  EXPECT_EQ(read_ini_value(file, "IVPath"), "D:\\Игры\\RDR2");
}

TEST_F(Ini, RemovingFromAMissingFileLeavesTheHeadAlone) {
  ASSERT_TRUE(write_ini_value(file, "DisableNVSP", std::nullopt));
  // With no key to remove, a missing file is still created, holding only the head.
  EXPECT_EQ(read_file(file), NEW_INI_HEAD);
}

struct EditCase {
  const char* name;
  std::string before;
  std::string key;
  std::optional<std::string> value;
  std::string after;
};

class IniEdit : public Ini, public testing::WithParamInterface<EditCase> {};

// Every case runs on an 8-bit file and on the same text as UTF-16LE: only the one line changes.
TEST_P(IniEdit, ChangesOnlyTheLineConcerned) {
  const auto& c = GetParam();
  write_file(file, c.before);
  ASSERT_TRUE(write_ini_value(file, c.key, c.value));
  EXPECT_EQ(read_file(file), c.after);

  // The 8-bit file is replaced by the UTF-16LE form of the same text, so both encodings face the
  // same edit.
  write_file(file, utf16_file(c.before));
  ASSERT_TRUE(write_ini_value(file, c.key, c.value));
  EXPECT_EQ(read_file(file), utf16_file(c.after));
}

// The cases fix these rules. Section and key match without regard to case. A replaced line keeps
// everything up to and including '=' and changes only the value. A new key goes after the
// section's last non-blank line, using the file's own line breaks, or CRLF when the file has none.
// A missing section is appended at the end. A line starting with ';' never matches, and of two
// duplicate keys only the first changes.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniEdit,
    testing::Values(EditCase{"ReplaceInPlaceKeepingKeySpelling",
                             "; comment\r\n[Other]\r\nIVPath=other\r\n\r\n[game]\r\n  ivpath = old "
                             "\r\nSavedBuildNumber=1491\r\n",
                             "IVPath", "new",
                             "; comment\r\n[Other]\r\nIVPath=other\r\n\r\n[game]\r\n  ivpath "
                             "=new\r\nSavedBuildNumber=1491\r\n"},
                    EditCase{"AddKeyAtTheEndOfTheSectionBeforeBlankLines",
                             "[Game]\nIVPath=x\n\n[Next]\nk=v\n", "DisableNVSP", "0",
                             "[Game]\nIVPath=x\nDisableNVSP=0\n\n[Next]\nk=v\n"},
                    EditCase{"AddSectionAtTheEndOfAFileWithoutFinalLineBreak", "[Other]\r\nk=v", "IVPath",
                             "C:\\G", "[Other]\r\nk=v\r\n[Game]\r\nIVPath=C:\\G\r\n"},
                    EditCase{"AddToASectionHeaderThatEndsTheFile", "[Game]", "DefaultBuild", "1491",
                             "[Game]\r\nDefaultBuild=1491\r\n"},
                    EditCase{"RemoveDropsTheWholeLine", "[Game]\r\nDisableNVSP=0\r\nIVPath=x\r\n",
                             "disablenvsp", std::nullopt, "[Game]\r\nIVPath=x\r\n"},
                    EditCase{"RemoveOfAMissingKeyChangesNothing", "[Game]\r\nIVPath=x", "DisableNVSP",
                             std::nullopt, "[Game]\r\nIVPath=x"},
                    EditCase{"CommentedKeyIsNotTheKey", "[Game]\r\n;IVPath=old\r\n", "IVPath", "new",
                             "[Game]\r\n;IVPath=old\r\nIVPath=new\r\n"},
                    EditCase{"OnlyTheFirstOfTwoLinesChanges", "[Game]\r\nPureLevel=1\r\nPureLevel=2\r\n",
                             "PureLevel", "0", "[Game]\r\nPureLevel=0\r\nPureLevel=2\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ini, ReadsTrimmedUnquotedValuesAndTreatsEmptyAsNone) {
  write_file(file, "[GAME]\r\n IVPath =  \"C:\\Games\\RDR2\"  \r\nDisableNVSP=\r\n[Other]\r\nKey=v\r\n");
  // Reading trims spaces around key and value and strips surrounding quotes. An empty value, a key
  // in another section and a missing file all give no value.
  EXPECT_EQ(read_ini_value(file, "ivpath"), "C:\\Games\\RDR2");
  EXPECT_FALSE(read_ini_value(file, "DisableNVSP"));
  EXPECT_FALSE(read_ini_value(file, "Key"));  // in another section
  EXPECT_FALSE(read_ini_value(dir / "missing.ini", "IVPath"));
}

TEST_F(Ini, ABigEndianUtf16FileIsReadAndWrittenInItsOwnByteOrder) {
  // The true argument writes the mark and every unit high byte first, and later writes must keep
  // that order.
  write_file(file, utf16_file("[Game]\r\nIVPath=D:\\Игры\r\nDisableNVSP=1\r\n", true));
  EXPECT_EQ(read_ini_value(file, "IVPath"), "D:\\Игры");
  ASSERT_TRUE(write_ini_value(file, "DisableNVSP", "0"));
  ASSERT_TRUE(write_ini_value(file, "PureLevel", "2"));
  EXPECT_EQ(read_file(file),
            utf16_file("[Game]\r\nIVPath=D:\\Игры\r\nDisableNVSP=0\r\nPureLevel=2\r\n", true));
}

TEST_F(Ini, LongValuesReadWholeUpTo32767Units) {
  const std::string whole(32767, 'a');
  ASSERT_TRUE(write_ini_value(file, "IVPath", whole));
  EXPECT_EQ(read_ini_value(file, "IVPath"), whole);
  // 32769 characters are written, yet reading stops at 32767 units, so only the first 32767 come
  // back.
  ASSERT_TRUE(write_ini_value(file, "IVPath", whole + "bc"));
  EXPECT_EQ(read_ini_value(file, "IVPath"), whole);
}

TEST_F(Ini, NonUtf8BytesOfAn8BitFileStayAsTheyWere) {
  const std::string before = "[Game]\r\nIVPath=C:\\\xC8\xE3\xF0\xFB\r\nDisableNVSP=1\r\n";  // cp1251 text
  write_file(file, before);
  ASSERT_TRUE(write_ini_value(file, "DisableNVSP", "0"));
  EXPECT_EQ(read_file(file), "[Game]\r\nIVPath=C:\\\xC8\xE3\xF0\xFB\r\nDisableNVSP=0\r\n");
  // The write leaves the four non-UTF-8 bytes as they were, while the read turns each of them into
  // U+FFFD.
  EXPECT_EQ(read_ini_value(file, "IVPath"), "C:\\\uFFFD\uFFFD\uFFFD\uFFFD");
}

TEST_F(Ini, ValuesThatWouldAddLinesAreRefusedAndTheFileStays) {
  write_file(file, utf16_file("[Game]\r\nIVPath=x\r\n"));
  // A value holding a line break and a key holding '=' are both refused, since either would change
  // the file's lines or keys.
  EXPECT_FALSE(write_ini_value(file, "IVPath", "y\r\n[Other]"));
  EXPECT_FALSE(write_ini_value(file, "A=B", "1"));
  EXPECT_EQ(read_file(file), utf16_file("[Game]\r\nIVPath=x\r\n"));
}

TEST_F(Ini, FailuresGiveTheSystemTextAndLoseNothing) {
  write_file(dir / "taken", "");
  const auto no_folder = write_ini_value(dir / "taken" / "CitizenFX.ini", "IVPath", "x");
  ASSERT_FALSE(no_folder);
  EXPECT_NE(no_folder.error().find("(os error"), std::string::npos) << no_folder.error();

  write_file(file, "[Game]\r\nIVPath=x\r\n");
  // The file's folder is read-only only for the next write; reset restores it before any assertion
  // runs.
  auto folder = std::make_unique<mpclient::test::ReadOnlyFolder>(file.parent_path());
  const auto read_only = write_ini_value(file, "IVPath", "y");
  folder.reset();
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_file(file), "[Game]\r\nIVPath=x\r\n");
}

}  // namespace
}  // namespace kavesk::clientenv
