// The host tool as a script would use it: JSON lines in, JSON lines out.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "core/json_record.hpp"
#include "support/temp_dir.hpp"

namespace kavesk {
namespace {

using Json = nlohmann::json;
using ::testing::Contains;

// Runs the host binary through a shell with its config and data folders in the temp dir and its
// state file given by KAVESK_HOST_STATE, feeding the input file on stdin and parsing each output
// line as JSON.
std::vector<Json> run_host(const test::TempDir& dir, const std::string& input,
                           const std::string& state_file) {
  test::write_file(dir / "input.jsonl", input);
  const std::string command =
      "env XDG_CONFIG_HOME=" + (dir / "config").string() + " XDG_DATA_HOME=" + (dir / "data").string() +
      " KAVESK_HOST_STATE=" + state_file + " " KAVESK_HOST_PATH " < " + (dir / "input.jsonl").string();
  FILE* out = ::popen(command.c_str(), "r");
  std::vector<Json> lines;
  char buffer[4096];
  // fgets returns at most 4095 characters at a time, so a longer line is gathered here until its
  // newline arrives and only then parsed.
  std::string pending;
  while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
    pending += buffer;
    if (!pending.empty() && pending.back() == '\n') {
      lines.push_back(Json::parse(pending));
      pending.clear();
    }
  }
  // pclose waits for the host to exit; 0 means it exited normally with code 0.
  EXPECT_EQ(::pclose(out), 0);
  return lines;
}

TEST(Host, AnswersCommandsReportsShellActionsAndKeepsItsState) {
  test::TempDir dir;
  const std::string state = (dir / "state.json").string();
  // Seeds a registry value for the invite code and an unrelated credential that the host must
  // keep.
  test::write_file(
      state,
      R"({"registry": {"HKEY_CURRENT_USER\\Software\\KAVESK": {"InviteInstaller": "KAVESK-Setup-XYZ1.exe"}},
                             "credentials": {"KAVESK/other": "kept"}})");
  const auto lines =
      run_host(dir,
               "{\"id\": 1, \"cmd\": \"auth_invite_code\"}\n"
               "{\"id\": 2, \"cmd\": \"open_url\", \"args\": {\"url\": \"https://kavesk.example\"}}\n"
               "{\"id\": 3, \"cmd\": \"nope\"}\n"
               "not json\n"
               "{\"id\": 4, \"cmd\": \"window_minimize\"}\n",
               state);
  EXPECT_THAT(lines, Contains(Json{{"id", 1}, {"reply", "XYZ1"}}));
  EXPECT_THAT(lines, Contains(Json{{"shell", "open"}, {"url", "https://kavesk.example"}}));
  EXPECT_THAT(lines, Contains(Json{{"id", 2}, {"reply", nullptr}}));
  EXPECT_THAT(lines, Contains(Json{{"id", 3}, {"error", "Command nope not found"}}));
  EXPECT_THAT(lines, Contains(Json{{"shell", "minimize"}}));
  // Only "not json" makes an "input" line; the unknown command "nope" is answered by its id
  // instead.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const Json& l) { return l.contains("input"); }), 1);

  // The state file is rewritten readable and writable by its owner alone.
  EXPECT_EQ(std::filesystem::status(state).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const Json saved = Json::parse(test::read_file(state));
  EXPECT_EQ(saved["credentials"]["KAVESK/other"], "kept");
  EXPECT_EQ(saved["registry"]["HKEY_CURRENT_USER\\Software\\KAVESK"]["InviteInstaller"],
            "KAVESK-Setup-XYZ1.exe");
}

TEST(Host, ALineNestedFarTooDeepIsRefusedAndTheHostGoesOn) {
  test::TempDir dir;
  // Copying the arguments of such a line once ran the stack out.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The 100000-deep arguments are refused with an "input" line, and the next line is still
  // answered: null, since this state has no invite value.
  const auto lines = run_host(dir,
                              "{\"id\": 1, \"cmd\": \"open_url\", \"args\": {\"url\": " + deep +
                                  "}}\n"
                                  "{\"id\": 2, \"cmd\": \"auth_invite_code\"}\n",
                              (dir / "s.json").string());
  EXPECT_THAT(lines, Contains(Json{{"input", "recursion limit exceeded"}}));
  EXPECT_THAT(lines, Contains(Json{{"id", 2}, {"reply", nullptr}}));
}

TEST(Host, WaitsForRunningCommandsAtTheEndOfInput) {
  test::TempDir dir;
  // A task command whose answer comes from its own thread after the input has ended.
  const auto lines = run_host(dir, "{\"id\": 7, \"cmd\": \"client_set_dir\", \"args\": {\"dir\": \"/x\"}}\n",
                              (dir / "s.json").string());
  // Exactly one line, the answer to id 7: the host waits for the worker's answer before exiting at
  // the end of input.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["id"], 7);
}

}  // namespace
}  // namespace kavesk
