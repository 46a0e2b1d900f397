#include "app/app_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/page_assets.hpp"
#include "support/temp_dir.hpp"

namespace kavesk {
namespace {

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

constexpr std::string_view policy =
    "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; font-src 'self' "
    "data:; "
    "script-src 'self'; connect-src ipc: ipc://localhost";

TEST(AppContext, CarriesThePolicyExactlyWithTheShellsIpcOrigin) {
  PageFixture fixture;
  const AppContext context = build_app_context(fixture.page(), {});
  EXPECT_EQ(context.content_security_policy, policy);
  EXPECT_EQ(context.product_name, "KAVESK");
  EXPECT_EQ(context.version, "2.1.7");
}

TEST(AppContext, DeclaresTheMainWindowAsTheLauncherShowsIt) {
  PageFixture fixture;
  const AppContext context = build_app_context(fixture.page(), {});
  const WindowConfig* main = find_main_window(context);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->label, "main");
  EXPECT_EQ(main->page, "index.html");
  EXPECT_EQ(main->title, "KAVESK");
  EXPECT_EQ(main->class_name, "KAVESKLauncherWindow");
  EXPECT_EQ(main->width, 1400);
  EXPECT_EQ(main->height, 768);
  EXPECT_TRUE(main->centered);
  EXPECT_FALSE(main->resizable);
  EXPECT_FALSE(main->maximizable);
  EXPECT_TRUE(main->minimizable);
  EXPECT_TRUE(main->closable);
  EXPECT_FALSE(main->decorations);
  EXPECT_FALSE(main->visible);
  EXPECT_FALSE(main->file_drop);
  EXPECT_EQ(main->background, (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
}

TEST(AppContext, GivesTheWindowLayerTheMainWindowThePageAndRussian) {
  PageFixture fixture;
  const AppContext context = build_app_context(fixture.page(), {});
  const ShellConfig shell = shell_config(context, *find_main_window(context));
  EXPECT_EQ(shell.product_name, "KAVESK");
  EXPECT_EQ(shell.main_window.class_name, "KAVESKLauncherWindow");
  EXPECT_FALSE(shell.main_window.visible);
  EXPECT_EQ(shell.content_security_policy, policy);
  EXPECT_EQ(shell.page.files.size(), 2u);
  EXPECT_EQ(shell.page.script_hash, "'sha256-abc='");
  EXPECT_EQ(shell.page_languages, std::vector<std::string>{"ru"});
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
