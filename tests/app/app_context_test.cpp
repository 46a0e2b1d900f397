#include "app/app_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/launcher_setup.hpp"
#include "deployment.hpp"
#include "shell/page_assets.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kavesk {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A page of two files, compressed as the build does it.
class PageFixture {
 public:
  PageFixture() {
    add("/index.html", "<html><style nonce=\"__KAVESK_STYLE_NONCE__\"></style></html>");
    add("/assets/index-CoDIQHhh.js", "console.log(1)");
  }
  void add(std::string path, const std::string& bytes) {
    paths_.push_back(std::move(path));
    packed_.push_back(*brotli_compress(bytes));
    sizes_.push_back(bytes.size());
    files_.clear();
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      files_.push_back({paths_[i], reinterpret_cast<const unsigned char*>(packed_[i].data()),
                        packed_[i].size(), sizes_[i]});
    }
  }
  PageFiles page() const { return {files_, "'sha256-abc='"}; }

 private:
  std::vector<std::string> paths_, packed_;
  std::vector<std::size_t> sizes_;
  std::vector<EmbeddedFile> files_;
};

// A content security policy's directives, each with its sources.
std::map<std::string, std::vector<std::string>> policy_directives(const std::string& policy) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream directives(policy);
  for (std::string directive; std::getline(directives, directive, ';');) {
    std::istringstream words(directive);
    std::string name;
    if (!(words >> name)) continue;
    auto& sources = out[name];
    for (std::string source; words >> source;) sources.push_back(source);
  }
  return out;
}

// What the page needs from its policy: its own files, fonts and pictures inlined as data, pictures
// from the web, the style attributes its components set, and its command channel to the shell. No
// script runs but its own bundle (the shell adds the bundle's hash when it serves the page).
void expect_the_pages_policy(const std::string& policy) {
  const auto directives = policy_directives(policy);
  struct Need {
    std::string directive;
    std::vector<std::string> sources;
  };
  const Need needs[] = {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"font-src", {"'self'", "data:"}},
      {"img-src", {"'self'", "data:", "https:"}},
      {"connect-src", {"ipc:", std::string(IPC_ORIGIN)}},
  };
  for (const auto& need : needs) {
    const auto found = directives.find(need.directive);
    ASSERT_NE(found, directives.end()) << need.directive << " in " << policy;
    for (const auto& source : need.sources) EXPECT_THAT(found->second, Contains(source)) << need.directive;
  }
  EXPECT_THAT(directives.at("script-src"), ElementsAre("'self'")) << "no inline or evaluated script";
  EXPECT_THAT(directives.at("default-src"), ElementsAre("'self'"));
}

TEST(AppContext, TheShellServesTheEmbeddedPageUnderThePolicyWithTheShellsIpcOrigin) {
  PageFixture fixture;
  const AppContext context = build_app_context(fixture.page(), {});
  const WindowConfig* main = find_main_window(context);
  ASSERT_NE(main, nullptr);
  const ShellConfig shell = shell_config(context, *main);
  expect_the_pages_policy(shell.content_security_policy);
  EXPECT_THAT(shell.content_security_policy, HasSubstr(std::string(IPC_ORIGIN)));
  EXPECT_NE(find_page_file(shell.page, "/" + shell.main_window.page), nullptr)
      << "the window's page is embedded";
  EXPECT_EQ(shell.page.files.size(), 2u);
  EXPECT_EQ(shell.page.script_hash, "'sha256-abc='");
  EXPECT_EQ(shell.page_languages, std::vector<std::string>{"ru"});
}

TEST(AppContext, TheMainWindowIsTheOneASecondStartLooksUpAndStaysHiddenUntilItsPageLoads) {
  PageFixture fixture;
  const AppContext context = build_app_context(fixture.page(), {});
  const WindowConfig* main = find_main_window(context);
  ASSERT_NE(main, nullptr);
  const ShellConfig shell = shell_config(context, *main);
  EXPECT_EQ(shell.main_window.label, MAIN_WINDOW_LABEL);
  EXPECT_EQ(shell.main_window.class_name, LAUNCHER_WINDOW_CLASS);
  EXPECT_FALSE(shell.main_window.visible);
  // The page draws its own header with a drag region, in a window of a fixed size.
  EXPECT_FALSE(shell.main_window.decorations);
  EXPECT_FALSE(shell.main_window.resizable);
}

// The window the player is promised, as the window layer receives it: its size, place, title and
// controls, the colour under the page before it draws, and the product it names.
TEST(AppContext, TheWindowLayerGetsTheWindowThePlayerIsPromised) {
  PageFixture fixture;
  const AppContext context = build_app_context(fixture.page(), {});
  EXPECT_EQ(context.product_name, "KAVESK");
  const WindowConfig* found = find_main_window(context);
  ASSERT_NE(found, nullptr);
  const ShellConfig shell = shell_config(context, *found);
  EXPECT_EQ(shell.product_name, "KAVESK");
  const WindowConfig& main = shell.main_window;
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "KAVESK");
  EXPECT_EQ(main.class_name, "KAVESKLauncherWindow");
  EXPECT_EQ(main.width, 1400);
  EXPECT_EQ(main.height, 768);
  EXPECT_TRUE(main.centered);
  EXPECT_FALSE(main.maximizable);
  EXPECT_TRUE(main.minimizable);
  EXPECT_TRUE(main.closable);
  EXPECT_FALSE(main.file_drop);
  EXPECT_EQ(main.background, (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
}

// The version the page shows in its header is the build's, and it is the one the launcher's own update
// holds its feed against: a page that showed one version while the update compared another would
// offer the player an update that never comes, or hide one that does.
class LauncherVersion : public test::AppFixture {};

TEST_F(LauncherVersion, ThePageGetsTheVersionTheLaunchersUpdateComparesWith) {
  PageFixture fixture;
  const AppContext context = build_app_context(fixture.page(), {});
  EXPECT_EQ(context.version, deployment::product_version);
  EXPECT_EQ(self_update_settings(context).current_version, context.version);
  const auto state = call("app_get_state");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->value("version", ""), context.version);
}

TEST(AppContext, UpdaterAsksTheDownloadHostThenTheFallback) {
  PageFixture fixture;
  const AppContext context = build_app_context(fixture.page(), {});
  ASSERT_EQ(context.updater.endpoints.size(), 2u);
  EXPECT_THAT(context.updater.endpoints[0], ::testing::EndsWith("/launcher/latest.json"));
  EXPECT_THAT(context.updater.endpoints[1],
              ::testing::EndsWith("/kavorg/launcher/releases/latest/download/latest.json"));
  EXPECT_EQ(context.updater.install_mode, "passive");
}

TEST(AppContext, APageWithoutIndexIsABuildFault) {
  EXPECT_THROW(build_app_context({}, {}), std::exception);
}

TEST(ScriptHash, IsTheBase64Sha256AsAPolicySource) {
  EXPECT_EQ(sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(ScriptHash, FindsTheBundleThePageLoads) {
  struct Case {
    std::string_view html;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {R"(<script type="module" crossorigin src="/assets/index-CoDIQHhh.js"></script>)",
       "/assets/index-CoDIQHhh.js"},
      {R"(<SCRIPT src='./assets/app.js'></SCRIPT>)", "/assets/app.js"},
      {R"(<script>inline()</script><script defer src="assets/late.js"></script>)", "/assets/late.js"},
      {R"(<script>inline()</script>)", std::nullopt},
      {R"(<link rel="modulepreload" href="/assets/x.js">)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(script_bundle_path(c.html), c.path) << c.html;
}

}  // namespace
}  // namespace kavesk
