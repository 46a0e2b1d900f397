// The page's calls held against the command table: a name the page calls that no command has fails
// only at the player's click, with "Command ... not found". The page lists its own calls
// (ui/scripts/command-calls.mjs, reading its sources with the TypeScript compiler). So are the names
// of the work a new page takes over: a name the two sides spell apart leaves that work unshown.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "commands/dispatch.hpp"
#include "core/running_work.hpp"
#include "support/temp_dir.hpp"

namespace kavesk {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

struct PageCall {
  std::string name;
  std::string where;  // FILE:LINE
};

struct Listing {
  std::vector<PageCall> calls;
  std::string messages;
  int exit_code = -1;
};

// Runs one of the page's listing scripts on a folder or file; a line with a tab is a call, any other
// line a message.
Listing run_listing(const char* script, const std::filesystem::path& on) {
  const std::string command =
      "node '" KAVESK_PAGE_DIR "/scripts/" + std::string(script) + "' '" + on.string() + "' 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  Listing listing;
  if (out == nullptr) return listing;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    const auto tab = line.find('\t');
    if (tab == std::string::npos) {
      listing.messages += line + '\n';
    } else {
      listing.calls.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
  }
  const int status = ::pclose(out);
  listing.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return listing;
}

Listing list_page_calls(const std::filesystem::path& folder) {
  return run_listing("command-calls.mjs", folder);
}

// The work names the page knows, one a line.
Listing list_page_works(const std::filesystem::path& file) {
  return run_listing("work-names.mjs", file);
}

std::vector<std::string> lines_of(const Listing& listing) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : listing.messages) {
    if (c != '\n') {
      line += c;
    } else {
      lines.push_back(std::exchange(line, {}));
    }
  }
  return lines;
}

std::vector<std::string> names_of(const Listing& listing) {
  std::vector<std::string> names;
  for (const auto& call : listing.calls) names.push_back(call.name);
  return names;
}

TEST(PageCommands, EveryCommandThePageCallsIsInTheTable) {
  const auto listing = list_page_calls(KAVESK_PAGE_DIR "/src");
  ASSERT_EQ(listing.exit_code, 0) << listing.messages;
  const auto table = commands::command_names();
  for (const auto& call : listing.calls) {
    EXPECT_TRUE(std::ranges::find(table, call.name) != table.end())
        << "the page calls " << call.name << " at " << call.where
        << ", and the command table has no such command";
  }
}

// The listing is what makes the check above mean anything: each way the page names a command must be
// found, and a call whose name cannot be seen must fail rather than pass unchecked.
TEST(PageCommands, TheListingFindsEveryWayThePageNamesACommand) {
  test::TempDir page;
  test::write_file(page / "ipc/actions.ts",
                   "export const ACTIONS = {\n"
                   "  \"app:one\": [\"from_action_table\", null],\n"
                   "} as const satisfies Record<string, readonly [string, string | null]>;\n"
                   "export async function invokeCommand(cmd: string, args = {}) {\n"
                   "  return bridge().invoke(cmd, args);\n"
                   "}\n");
  test::write_file(page / "state/settings.ts",
                   "export async function save(deps: Deps) {\n"
                   "  await deps.invoke(\"by_injected_invoke\", { key: 1 });\n"
                   "  await invoke(`by_template`, {});\n"
                   "}\n");
  test::write_file(page / "screens/Auth.tsx",
                   "export const Cancel = () => (\n"
                   "  <button onClick={() => void invokeCommand(\"from_markup\")} />\n"
                   ");\n");
  test::write_file(page / "notes.d.ts", "declare function invoke(name: string): void;\n");

  const auto listing = list_page_calls(page.path());
  ASSERT_EQ(listing.exit_code, 0) << listing.messages;
  EXPECT_THAT(names_of(listing),
              UnorderedElementsAre("from_action_table", "by_injected_invoke", "by_template", "from_markup"));
  const auto markup = std::ranges::find(listing.calls, "from_markup", &PageCall::name);
  ASSERT_NE(markup, listing.calls.end());
  EXPECT_EQ(markup->where, (page / "screens/Auth.tsx").string() + ":2");

  test::write_file(page / "state/launch.ts",
                   "const name = pick();\n"
                   "await invokeCommand(name);\n");
  const auto refused = list_page_calls(page.path());
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.messages, HasSubstr((page / "state/launch.ts").string() + ":2"));
}

TEST(PageCommands, APageWithoutCallsIsNotPassedAsChecked) {
  test::TempDir page;
  test::write_file(page / "main.tsx", "render(<App />, document.body);\n");
  const auto listing = list_page_calls(page.path());
  EXPECT_EQ(listing.exit_code, 1);
  EXPECT_THAT(listing.messages, HasSubstr("no command calls found"));
}

TEST(PageWorks, ThePageKnowsEveryWorkTheNativeSideNamesAndNoOther) {
  const auto listing = list_page_works(KAVESK_PAGE_DIR "/src/state/work.ts");
  ASSERT_EQ(listing.exit_code, 0) << listing.messages;
  EXPECT_THAT(lines_of(listing), UnorderedElementsAreArray(works::all.begin(), works::all.end()));
}

// The launcher's own update is the one work no command runs: the launcher starts it by itself.
TEST(PageWorks, EachWorkButTheLaunchersUpdateIsRunByOneCommandOfTheTable) {
  std::vector<std::string_view> expected;
  for (const auto work : works::all) {
    if (work != works::launcher_update) expected.push_back(work);
  }
  EXPECT_THAT(commands::command_works(), UnorderedElementsAreArray(expected));
}

TEST(PageWorks, TheListingRefusesANameItCannotRead) {
  test::TempDir page;
  test::write_file(page / "work.ts", "export const WORK_NAMES = [\"launch\", `move`] as const;\n");
  const auto listing = list_page_works(page / "work.ts");
  ASSERT_EQ(listing.exit_code, 0) << listing.messages;
  EXPECT_THAT(lines_of(listing), ::testing::ElementsAre("launch", "move"));

  test::write_file(page / "work.ts",
                   "const other = \"x\";\nexport const WORK_NAMES = [\"launch\", other];\n");
  const auto refused = list_page_works(page / "work.ts");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.messages, HasSubstr((page / "work.ts").string() + ":2"));

  test::write_file(page / "work.ts", "export const NAMES = [\"launch\"];\n");
  EXPECT_EQ(list_page_works(page / "work.ts").exit_code, 1);
}

}  // namespace
}  // namespace kavesk
