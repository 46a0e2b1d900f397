// The page script as a page sees it, run in node with a stand-in for the backend's channels: what the
// bridge offers and what each of its entries posts on which channel are read from the channel table
// here, so that a channel added to the table is held to the same rules without a word of this test.

#include "shell/page_script.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace kavesk {
namespace {

using Json = nlohmann::json;
using ::testing::UnorderedElementsAreArray;

// Runs the script in a window of node's making whose backend answers every channel (with the channel's
// name) and records each message, then calls every entry of the bridge once (`invoke` with a command)
// and presses the mouse on a drag region. Gives what the bridge offered, what was posted, in order,
// and what each entry gave back: the answer it waited for, or nothing.
Json run_in_node(const test::TempDir& dir) {
  const std::string page = R"JS(
const posted = [];
const pressed = [];
globalThis.window = globalThis;
globalThis.Element = class {
  closest(selector) { return selector === '[data-drag-region]' ? this : null; }
};
globalThis.document = {
  addEventListener: (type, handler) => { pressed.push(type); globalThis.press = handler; },
};
const open = (name) => (text) => { posted.push({ channel: name, text }); return Promise.resolve('answer on ' + name); };
)JS" + page_script("open") +
                           R"JS(
const bridge = window.)JS" +
                           std::string(PAGE_GLOBAL) +
                           R"JS(;
const entries = Object.keys(bridge);
(async () => {
  const returned = {};
  for (const entry of entries) {
    if (entry === 'listen') continue;
    const value = entry === 'invoke' ? bridge.invoke('app_get_state', { a: 1 }) : bridge[entry]();
    returned[entry] = value instanceof Promise ? { answer: await value } : { nothing: value === undefined };
  }
  if (globalThis.press) globalThis.press({ button: 0, target: new Element(), preventDefault() {} });
  console.log(JSON.stringify({ entries, posted, pressed, returned }));
})();
)JS";
  test::write_file(dir / "page.js", page);
  const std::string command = "node '" + (dir / "page.js").string() + "' 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return Json();
  std::string text;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
  const int status = ::pclose(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  return Json::parse(text, nullptr, false);
}

TEST(PageScript, GivesTheBridgeAnEntryPerChannelOfTheTableThatPostsOnIt) {
  test::TempDir dir;
  const Json seen = run_in_node(dir);
  ASSERT_TRUE(seen.is_object()) << seen;

  std::vector<std::string> entries{"listen"};
  std::vector<Json> posts;
  for (const auto& row : PAGE_CHANNELS) {
    switch (row.use) {
      case ChannelUse::call:
        entries.emplace_back(row.entry);
        posts.push_back({{"channel", row.name}, {"text", R"({"cmd":"app_get_state","args":{"a":1}})"}});
        break;
      case ChannelUse::notice:
        entries.emplace_back(row.entry);
        posts.push_back({{"channel", row.name}, {"text", ""}});
        break;
      case ChannelUse::drag:
        EXPECT_TRUE(row.entry.empty()) << row.name << " is the script's own; the page has no entry for it";
        posts.push_back({{"channel", row.name}, {"text", "start"}});
        break;
    }
  }
  EXPECT_THAT(seen["entries"].get<std::vector<std::string>>(), UnorderedElementsAreArray(entries));
  EXPECT_THAT(seen["posted"].get<std::vector<Json>>(), UnorderedElementsAreArray(posts));
  EXPECT_EQ(seen["pressed"], Json::array({"mousedown"}));
}

// A backend registers a channel with replies exactly when the table says it is answered: an answered
// channel registered without replies leaves its entry's promise waiting for good, an unanswered one
// registered with replies leaves the backend holding a reply nobody takes. The script is what the page
// sees: an entry on an answered channel gives the backend's answer, any other gives nothing.
TEST(PageScript, EachEntryWaitsForAnAnswerExactlyWhenItsChannelIsAnswered) {
  test::TempDir dir;
  const Json seen = run_in_node(dir);
  ASSERT_TRUE(seen.is_object()) << seen;
  for (const auto& row : PAGE_CHANNELS) {
    if (row.entry.empty()) continue;
    const Json& returned = seen["returned"][std::string(row.entry)];
    const Json expected =
        row.answered() ? Json{{"answer", "answer on " + std::string(row.name)}} : Json{{"nothing", true}};
    EXPECT_EQ(returned, expected) << row.entry << " on " << row.name;
  }
}

TEST(PageScript, EachChannelOfTheTableHasItsOwnNameAndEntry) {
  for (std::size_t i = 0; i < PAGE_CHANNELS.size(); ++i) {
    EXPECT_EQ(&page_channel(PAGE_CHANNELS[i].channel), &PAGE_CHANNELS[i]);
    for (std::size_t j = i + 1; j < PAGE_CHANNELS.size(); ++j) {
      EXPECT_NE(PAGE_CHANNELS[i].name, PAGE_CHANNELS[j].name);
      if (!PAGE_CHANNELS[i].entry.empty()) {
        EXPECT_NE(PAGE_CHANNELS[i].entry, PAGE_CHANNELS[j].entry);
      }
    }
  }
}

}  // namespace
}  // namespace kavesk
