/*
 * Checks the start-up step that makes sure WebView2 is there, against a fake platform and a local
 * HTTP server that serves the bootstrapper. The fixture builds the bootstrap for each call to
 * ensure(): it records every box shown, answers each from a queue, and records sleeps instead of
 * waiting. Each test sets the runtime's answers, the server's status or the platform's signer and
 * run results before calling ensure(). It then checks the outcome, the boxes, the files that were
 * run or left behind, and the requests made.
 */
#include "update/webview_bootstrap.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "core/text.hpp"
#include "platform/fake/fake_platform.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace kavesk::update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The bytes the server sends as the bootstrapper; tests compare what the platform was asked to run
// against them to show the download reached the disk unchanged.
const std::string BOOTSTRAPPER = "MZ pretend bootstrapper";

// Expected text of the error box, filled in order: the reason, then the runtime's failure text
// from before any install was tried. Failure cases compare boxes[1].text to it exactly, so any
// change to the wording must be made here as well.
std::string failure_box(std::string_view reason, std::string_view before) {
  return format_text(
      "Не удалось установить WebView2.\n\nПричина: {}\nДо установки: {}\n\nЧто сделать:\n1. Нажмите «ОК»: "
      "откроется страница Microsoft. Скачайте там «Evergreen Bootstrapper» и запустите его.\n2. Если пишет, "
      "что WebView2 уже установлен: Параметры → Приложения → Microsoft Edge WebView2 Runtime → Изменить → "
      "Восстановить.\n3. Запустите лаунчер снова.",
      {reason, before});
}

struct Box {
  std::string text;
  MessageIcon icon;
};

// Start-up on a machine whose runtime answers what the test says; the player answers the boxes
// from a queue (OK when it runs out).
class Webview2 : public ::testing::Test {
 protected:
  // By default the runtime's first check fails with "no runtime found", so ensure() goes on to
  // prompt; tests that need more checks replace the whole answer list.
  Webview2() {
    platform.webview_answers = {fail("no runtime found")};
    // The handler sends the bootstrapper bytes with whatever status the test set, so a 404 case
    // still delivers a file and is caught only by its signature.
    server.server().Get("/bootstrapper", [this](const httplib::Request&, httplib::Response& res) {
      res.status = bootstrapper_status;
      res.set_content(BOOTSTRAPPER, "application/octet-stream");
    });
    server.start();
    // The download is written into platform.temp, so the folder must exist;
    // AFileThatCannotBeWrittenIsReported removes it to make that write fail.
    fs::create_directories(platform.temp);
  }

  StartUp ensure() {
    const Webview2Bootstrap bootstrap{
        .platform = platform,
        .ask_ok_cancel =
            [this](const std::string& text, MessageIcon icon) {
              boxes.push_back({text, icon});
              // Once the queue is empty every box is answered OK, so a test queues only the
              // answers that differ from that.
              if (answers.empty()) return true;
              const bool ok = answers.front();
              answers.pop_front();
              return ok;
            },
        .bootstrapper_url = url.empty() ? server.url("/bootstrapper") : url,
        .sleep =
            [this](std::chrono::milliseconds d, std::stop_token) {
              // Pauses are recorded, not slept, so the tests run at once and can check the exact
              // sequence of delays.
              sleeps.push_back(d);
              return true;
            },
    };
    return ensure_webview2(bootstrap);
  }

  test::TempDir dir;
  platform::FakePlatform platform{dir.path()};
  test::LocalHttpServer server;
  int bootstrapper_status = 200;
  std::string url;
  std::deque<bool> answers;
  std::vector<Box> boxes;
  std::vector<std::chrono::milliseconds> sleeps;
};

TEST_F(Webview2, AUsableRuntimeGoesOnWithoutBoxOrNetwork) {
  platform.webview_answers = {std::string("120.0")};
  EXPECT_EQ(ensure(), StartUp::go_on);
  EXPECT_TRUE(boxes.empty());
  // A zero request count shows that no download was attempted once the runtime answered with a
  // version.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Webview2, ABrowserFolderWithoutRuntimeIsDroppedForTheInstalledOne) {
  platform.environment["WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"] = "/nowhere";
  // The first check fails with the folder variable set; once the variable is dropped, the second
  // check finds the installed runtime.
  platform.webview_answers = {fail("nothing in /nowhere"), std::string("120.0")};
  EXPECT_EQ(ensure(), StartUp::go_on);
  EXPECT_TRUE(boxes.empty());
  EXPECT_FALSE(platform.env("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"));
}

TEST_F(Webview2, DecliningThePromptStopsWithoutDownloading) {
  answers = {false};
  EXPECT_EQ(ensure(), StartUp::stop);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].icon, MessageIcon::information);
  EXPECT_TRUE(boxes[0].text.starts_with("Для окна лаунчера нужен Microsoft Edge WebView2"));
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(platform.ran.empty());
}

// The download is run with "/install" after one signature check of that same path. One 1 s pause
// is recorded, and the file is gone afterwards.
TEST_F(Webview2, AnInstalledRuntimeLetsStartUpGoOn) {
  platform.webview_answers = {fail("no runtime found"), std::string("120.0")};
  EXPECT_EQ(ensure(), StartUp::go_on);
  ASSERT_EQ(platform.ran.size(), 1u);
  const auto file = platform.temp / "KAVESK-WebView2Setup-4242.exe";
  EXPECT_EQ(platform.ran[0].program, file);
  EXPECT_EQ(platform.ran[0].args, (std::vector<std::string>{"/install"}));
  EXPECT_EQ(platform.ran[0].bytes, BOOTSTRAPPER);
  EXPECT_EQ(platform.signature_checked, (std::vector<fs::path>{file}));
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{1s}));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(boxes.size(), 1u);  // the prompt only
}

// name becomes the test's name through the INSTANTIATE lambda; arrange sets up the fake platform
// and the server status; reason is the text expected after "Причина:" in the error box.
struct FailureCase {
  const char* name;
  std::function<void(platform::FakePlatform&, int& status)> arrange;
  std::string reason;
};

class Webview2Fails : public Webview2, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Webview2Fails, ShowsTheReasonAndStops) {
  GetParam().arrange(platform, bootstrapper_status);
  // OK on the prompt lets the install run; Cancel on the error box is why no page is expected in
  // platform.opened.
  answers = {true, false};

  EXPECT_EQ(ensure(), StartUp::stop);

  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].icon, MessageIcon::error);
  EXPECT_EQ(boxes[1].text, failure_box(GetParam().reason, "no runtime found"));
  // The downloaded file must be removed on every failure path, not only after a successful
  // install.
  EXPECT_FALSE(fs::exists(platform.temp / "KAVESK-WebView2Setup-4242.exe"));
  EXPECT_TRUE(platform.opened.empty());
}

using Platform = platform::FakePlatform;
using platform::SignatureFailure;

INSTANTIATE_TEST_SUITE_P(
    Cases, Webview2Fails,
    ::testing::Values(
        FailureCase{"ErrorPageFailsTheSignatureCheck",
                    [](Platform& p, int& status) {
                      status = 404;
                      // The server answers 404 but still sends the bytes; only the signer's
                      // failure code ends the attempt.
                      p.signer = std::unexpected(SignatureFailure{0x800B0100});
                    },
                    "подпись установщика недействительна (0x800B0100)"},
        FailureCase{"UnreadableSigner",
                    [](Platform& p, int&) { p.signer = std::unexpected(SignatureFailure{}); },
                    "не удалось прочитать подпись установщика"},
        FailureCase{"OtherPublisher", [](Platform& p, int&) { p.signer = "Contoso Ltd"; },
                    "установщик подписан не Microsoft (Contoso Ltd)"},
        FailureCase{"SignerComparedExactly", [](Platform& p, int&) { p.signer = "Microsoft Corporation "; },
                    "установщик подписан не Microsoft (Microsoft Corporation )"},
        FailureCase{"ElevationDeclined",
                    [](Platform& p, int&) { p.run_answers = {std::optional<std::uint32_t>(1223)}; },
                    "установка отменена"},
        FailureCase{"InstallerFailedWithHresult",
                    [](Platform& p, int&) { p.run_answers = {std::optional<std::uint32_t>(0x80070005)}; },
                    "установщик WebView2 завершился с кодом 0x80070005"},
        FailureCase{"InstallerFailedWithSmallCode",
                    [](Platform& p, int&) { p.run_answers = {std::optional<std::uint32_t>(5)}; },
                    "установщик WebView2 завершился с кодом 0x00000005"},
        FailureCase{"NotStarted",
                    [](Platform& p, int&) { p.run_answers = {fail("Permission denied (os error 13)")}; },
                    "не удалось запустить установщик: Permission denied (os error 13)"},
        FailureCase{"NoProcess", [](Platform& p, int&) { p.run_answers = {std::optional<std::uint32_t>()}; },
                    "установщик не запустился"},
        FailureCase{"StillMissing",
                    [](Platform& p, int&) {
                      // The first failure is shown as "До установки" and the second, after
                      // installing, as the reason.
                      p.webview_answers = {fail("no runtime found"), fail("still broken")};
                    },
                    "после установки WebView2 всё ещё недоступен (still broken)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Webview2, ADownloadThatNeverArrivesIsRetriedThenReported) {
  url = test::refused_url("/bootstrapper");
  // OK on both boxes: the prompt starts the download, and OK on the error box opens the page
  // checked below.
  answers = {true, true};

  EXPECT_EQ(ensure(), StartUp::stop);

  // The two recorded pauses, 1 s then 3 s, come from the failed download attempts.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{1s, 3s}));
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_NE(boxes[1].text.find("Причина: не удалось скачать установщик: "), std::string::npos);
  EXPECT_TRUE(platform.ran.empty());
  // OK on the failure box opens Microsoft's page.
  EXPECT_EQ(platform.opened,
            (std::vector<std::string>{"https://developer.microsoft.com/microsoft-edge/webview2"}));
}

TEST_F(Webview2, AFileThatCannotBeWrittenIsReported) {
  fs::remove_all(platform.temp);
  answers = {true, false};
  EXPECT_EQ(ensure(), StartUp::stop);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_NE(boxes[1].text.find("Причина: не удалось сохранить установщик: "), std::string::npos);
  // The write fails before any signature check, so the check list stays empty.
  EXPECT_TRUE(platform.signature_checked.empty());
}

}  // namespace
}  // namespace kavesk::update
