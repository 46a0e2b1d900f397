/*
 * Checks how the launcher reads and edits three client settings files through a fake platform
 * rooted in a temporary folder: the graphics API in system.xml, the NVIDIA overlay switch in
 * CitizenFX.ini, and the multiplayer switches in redm.cfg. Every write is compared byte for byte
 * with what is on disk, including line endings. Failed writes must leave the file exactly as it
 * was.
 */
#include "clientenv/client_settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "clientenv/folders.hpp"
#include "clientenv/ini.hpp"
#include "platform/fake/fake_platform.hpp"
#include "support/held_file.hpp"
#include "support/temp_dir.hpp"

namespace kavesk::clientenv {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Stores its client folder as the process-wide choice but does not create it, and clears that
// choice in the destructor so the next test starts with none.
class ClientSettings : public testing::Test {
 protected:
  ClientSettings() : platform(dir.path()) { store_client_dir(client); }
  ~ClientSettings() override { store_client_dir(std::nullopt); }

  // dir is declared before platform and client, so it is built first, and both of their
  // initialisers read it; reordering these fields would hand them an unbuilt folder.
  TempDir dir;
  platform::FakePlatform platform;
  fs::path client = dir / "client";
};

// --- system.xml

constexpr std::string_view SYSTEM_XML =
    "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<rage__fwuiSystemSettings>\r\n  <graphics>\r\n"
    "    <API>kSettingAPI_DX12</API>\r\n  </graphics>\r\n  <video><API>kSettingAPI_DX12</API></video>\r\n"
    "</rage__fwuiSystemSettings>\r\n";

TEST_F(ClientSettings, GraphicsApiIsReadFromTheFirstApiElement) {
  EXPECT_EQ(system_xml_path(platform), platform.roaming / "CitizenFX" / "rdr3_settings" / "system.xml");
  EXPECT_FALSE(read_graphics_api(platform));
  write_file(system_xml_path(platform), SYSTEM_XML);
  EXPECT_EQ(read_graphics_api(platform), "dx12");
  // Whitespace and a newline around the value are tolerated, and a DX11 value reads back as
  // vulkan.
  write_file(system_xml_path(platform), "<API>\n kSettingAPI_DX11 </API>");
  EXPECT_EQ(read_graphics_api(platform), "vulkan");
  // The tag match is case sensitive, so a lowercase api element counts as none.
  write_file(system_xml_path(platform), "<settings><api>kSettingAPI_DX12</api></settings>");
  EXPECT_FALSE(read_graphics_api(platform));
  // A trailing byte that is not valid UTF-8 fails the whole read, even though a good element comes
  // before it.
  write_file(system_xml_path(platform), "<API>kSettingAPI_DX12</API>\xFF");  // not UTF-8
  EXPECT_FALSE(read_graphics_api(platform));
}

TEST_F(ClientSettings, WritingTheApiChangesOnlyTheFirstElement) {
  write_file(system_xml_path(platform), SYSTEM_XML);
  ASSERT_TRUE(write_graphics_api(platform, "vulkan"));
  std::string expected(SYSTEM_XML);
  // 16 is the length of kSettingAPI_DX12, so only the first element's value changes; the one
  // inside video, the leading bytes and the CRLF endings stay as they were.
  expected.replace(expected.find("kSettingAPI_DX12"), 16, "kSettingAPI_Vulkan");
  EXPECT_EQ(read_file(system_xml_path(platform)), expected);
  ASSERT_TRUE(write_graphics_api(platform, "dx12"));
  EXPECT_EQ(read_file(system_xml_path(platform)), SYSTEM_XML);
}

TEST_F(ClientSettings, WritingTheApiFailsWithTheTextsAndTouchesNothing) {
  // With no system.xml, the write fails with this exact user-facing text and does not create the
  // file.
  EXPECT_EQ(write_graphics_api(platform, "dx12").error(),
            "Файл настроек RedM (system.xml) не найден. Запустите игру хотя бы один раз.");
  EXPECT_FALSE(fs::exists(system_xml_path(platform)));
  // The opening tag is never closed, so no element is found; the error names the missing line and
  // the file keeps its bytes.
  const std::string no_api = "<settings>\r\n  <API>unclosed\r\n</settings>\r\n";
  write_file(system_xml_path(platform), no_api);
  EXPECT_EQ(write_graphics_api(platform, "dx12").error(), "В system.xml не найдена строка <API>.");
  EXPECT_EQ(read_file(system_xml_path(platform)), no_api);
}

TEST(ApiElement, LargeFilesWithoutAClosingTagAreNoMatch) {
  // 4 << 20 gives 4 MiB of x after an opening tag; with no closing tag the search reports no
  // match.
  const std::string big = "<API>" + std::string(4 << 20, 'x');
  EXPECT_FALSE(find_api_element(big));
  // The pair is the offset and length of the first element's contents: a sits at 0 and the tag at
  // 1 to 5, so the contents start at 6. That element is empty, so its length is 0 even though a
  // later element holds x.
  EXPECT_EQ(find_api_element("a<API></API><API>x</API>"), (std::pair<std::size_t, std::size_t>{6, 0}));
}

// --- the NVIDIA overlay

TEST_F(ClientSettings, OverlayNeedsAClientAndCreatesNoFileWithoutOne) {
  // The client folder is stored but was never made, so the write fails and must not create the
  // folder on the way.
  EXPECT_EQ(write_nv_overlay(platform, true).error(), "Клиент не установлен");
  EXPECT_FALSE(fs::exists(client));
}

TEST_F(ClientSettings, OverlayOnWritesZeroAndOffRemovesOnlyTheLaunchersZero) {
  fs::create_directories(client / "citizen");
  const fs::path ini = citizenfx_ini_path(platform);
  EXPECT_FALSE(nv_overlay_enabled(platform));
  EXPECT_EQ(write_nv_overlay(platform, true), true);
  // The literal holds zero bytes, so its length of 30 is passed explicitly: 15 characters, each
  // followed by a zero byte, appended after the new file's head.
  EXPECT_EQ(read_file(ini), std::string(NEW_INI_HEAD) + std::string("D\0i\0s\0a\0b\0l\0e\0N\0V\0S\0P\0=\0"
                                                                    "0\0\r\0\n\0",
                                                                    30));
  EXPECT_EQ(write_nv_overlay(platform, false), false);
  EXPECT_EQ(read_file(ini), NEW_INI_HEAD);

  // A DisableNVSP=1 line is not the launcher's zero, so switching off leaves the file byte for
  // byte.
  write_file(ini, "[Game]\r\nDisableNVSP=1\r\n");
  EXPECT_EQ(write_nv_overlay(platform, false), false);
  EXPECT_EQ(read_file(ini), "[Game]\r\nDisableNVSP=1\r\n");
}

// --- redm.cfg

struct SetaCase {
  std::string line;
  std::optional<std::pair<std::string, std::string>> parsed;
};
class SetaLine : public testing::TestWithParam<SetaCase> {};

TEST_P(SetaLine, NeedsSetaThenWhiteSpaceThenThreeQuotes) {
  EXPECT_EQ(parse_seta_line(GetParam().line), GetParam().parsed);
}

using Pair = std::pair<std::string, std::string>;
// The keyword must be lowercase seta followed by whitespace, U+3000 included. Text after the value
// is ignored, spaces inside quotes are kept, and an unclosed value runs to the end of the line.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetaLine,
    testing::Values(SetaCase{"seta \"nui_useFixedSize\" \"1\"", Pair{"nui_useFixedSize", "1"}},
                    SetaCase{"  seta  \"nui_useFixedSize\"  \"1\"  ", Pair{"nui_useFixedSize", "1"}},
                    SetaCase{"seta\t\"a\" \"b\" // note", Pair{"a", "b"}},
                    SetaCase{"seta\u3000\"a\" \"b\"", Pair{"a", "b"}},
                    SetaCase{"seta \"a\" \"open value", Pair{"a", "open value"}},
                    SetaCase{"seta \" a \" \" 1\"", Pair{" a ", " 1"}},
                    SetaCase{"set \"nui_useFixedSize\" \"1\"", std::nullopt},
                    SetaCase{"seta\"nui_useFixedSize\" \"1\"", std::nullopt},
                    SetaCase{"seta \"a\" b", std::nullopt}, SetaCase{"seta", std::nullopt},
                    SetaCase{"SETA \"a\" \"b\"", std::nullopt}));

// Starts every key of MP_SETTING_KEYS at its default and then overrides one, so each expectation
// names only what differs.
MpSettings defaults_with(std::string_view key, bool value) {
  MpSettings s;
  for (const auto& k : MP_SETTING_KEYS) s[std::string(k.name)] = k.default_value;
  s[std::string(key)] = value;
  return s;
}

TEST_F(ClientSettings, SwitchesReadTheFirstLinePerKeyWithoutCaseAndTrueOrOne) {
  EXPECT_EQ(read_mp_settings(platform), defaults_with("nui_useFixedSize", false));
  // The first line per key wins and keys match without case: UI_MUTEONFOCUSLOSS with TRUE turns
  // the switch on and the later 0 is ignored, while a value of space-one or yes counts as false.
  write_file(redm_cfg_path(platform),
             "seta \"UI_MUTEONFOCUSLOSS\" \"TRUE\"\r\nseta \"ui_muteOnFocusLoss\" \"0\"\r\n"
             "seta \"game_useAudioFrameLimiter\" \" 1\"\r\nseta \"nui_useFixedSize\" \"yes\"\r\n");
  MpSettings expected = defaults_with("ui_muteOnFocusLoss", true);
  expected["game_useAudioFrameLimiter"] = false;
  EXPECT_EQ(read_mp_settings(platform), expected);
  EXPECT_EQ(mp_settings_json(expected).dump(),
            "{\"game_useAudioFrameLimiter\":false,\"nui_useFixedSize\":false,\"nui_useInProcessGpu\":false,"
            "\"ui_muteOnFocusLoss\":true,\"voice_enableNoiseSuppression\":false}");
}

struct CfgCase {
  const char* name;
  std::optional<std::string> before;  // none: no file
  std::string key;
  bool value;
  std::string after;
};
class CfgWrite : public ClientSettings, public testing::WithParamInterface<CfgCase> {};

TEST_P(CfgWrite, ReplacesTheFirstLineOrAppendsKeepingTheRest) {
  const auto& c = GetParam();
  if (c.before) write_file(redm_cfg_path(platform), *c.before);
  const auto result = write_mp_setting(platform, c.key, c.value);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(redm_cfg_path(platform)), c.after);
  EXPECT_EQ(result->at(c.key), c.value);
}

// A missing or empty file gets the header first. The file's line endings are kept, but one CRLF
// makes every line CRLF, and a missing final newline is added. Only the key's first line is
// rewritten, in the table's spelling with true or false; a later duplicate stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, CfgWrite,
    testing::Values(CfgCase{"MissingFileGetsTheHeader", std::nullopt, "nui_useFixedSize", true,
                            "// generated by CitizenFX\r\nseta \"nui_useFixedSize\" \"true\"\r\n"},
                    CfgCase{"EmptyFileGetsTheHeader", "", "nui_useFixedSize", false,
                            "// generated by CitizenFX\r\nseta \"nui_useFixedSize\" \"false\"\r\n"},
                    CfgCase{"LineFeedsStayLineFeeds", "bind F1 \"x\"\nseta \"ui_muteOnFocusLoss\" \"1\"\n",
                            "ui_muteOnFocusLoss", false,
                            "bind F1 \"x\"\nseta \"ui_muteOnFocusLoss\" \"false\"\n"},
                    CfgCase{"OneCrLfMakesEveryLineCrLf", "a\nb\r\nc", "nui_useInProcessGpu", true,
                            "a\r\nb\r\nc\r\nseta \"nui_useInProcessGpu\" \"true\"\r\n"},
                    CfgCase{"CapitalisedKeyIsReplacedBySpellingOfTheTable",
                            "seta \"UI_MUTEONFOCUSLOSS\" \"TRUE\"\nseta \"ui_muteOnFocusLoss\" \"true\"\n",
                            "ui_muteOnFocusLoss", false,
                            "seta \"ui_muteOnFocusLoss\" \"false\"\nseta \"ui_muteOnFocusLoss\" \"true\"\n"},
                    CfgCase{"CyrillicCommentsSurvive", "// звук\nseta \"nui_useFixedSize\" \"0\"",
                            "nui_useFixedSize", true, "// звук\nseta \"nui_useFixedSize\" \"true\"\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientSettings, NonUtf8RedmCfgIsLeftUntouched) {
  const std::string before = "seta \"nui_useFixedSize\" \"1\"\r\n// \xE7\xE2\xF3\xEA\r\n";
  write_file(redm_cfg_path(platform), before);
  // A comment line that is not valid UTF-8 makes the write fail with an os error text and leave
  // the file alone, and reading falls back to defaults.
  const auto result = write_mp_setting(platform, "nui_useFixedSize", false);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("(os error"), std::string::npos);
  EXPECT_EQ(read_file(redm_cfg_path(platform)), before);
  EXPECT_EQ(read_mp_settings(platform), defaults_with("nui_useFixedSize", false));  // unreadable: defaults
}

TEST_F(ClientSettings, ReadOnlyFolderFailsTheWriteAndKeepsTheFile) {
  const std::string before = "seta \"nui_useFixedSize\" \"1\"\n";
  write_file(redm_cfg_path(platform), before);
  // The folder stays read-only for the guard's lifetime, so the write fails and the file keeps its
  // content.
  const mpclient::test::ReadOnlyFolder read_only(redm_cfg_path(platform).parent_path());
  const auto result = write_mp_setting(platform, "nui_useFixedSize", false);
  EXPECT_FALSE(result);
  EXPECT_EQ(read_file(redm_cfg_path(platform)), before);
}

}  // namespace
}  // namespace kavesk::clientenv
