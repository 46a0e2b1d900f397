/*
 * Drives ensure_vc_runtime against a fake platform. The VcRuntime fixture seeds a System32 whose
 * msvcp140.dll reads file version 14.40, serves a 300 000-byte installer from a local HTTP server,
 * and gives the fake installer an effect that writes 14.44 images of every runtime DLL. Tests then
 * check what the fake platform recorded (signature checks, runs, arguments, bytes) together with
 * the launch:status events and the failure text the player reads. In each failure case nothing may
 * be run.
 */
#include "launch/vc_runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "small_pe.hpp"
#include "support/app_fixture.hpp"
#include "support/failure.hpp"
#include "support/http_server.hpp"

namespace kavesk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Appended to the download, signature and unknown-exit-code failures; the declined-install and
// busy-installer texts go without it.
const std::string MANUAL_HINT =
    "Установите его вручную: https://learn.microsoft.com/cpp/windows/latest-supported-vc-redist (файл "
    "vc_redist.x64.exe), затем запустите игру снова.";

// A Windows folder whose runtime is too old, the redistributable served locally, and an installer
// that puts a current runtime in place.
class VcRuntime : public AppFixture {
 public:
  // The redist gets a repeating a to z pattern, so the bytes the installer received can be told
  // apart from zeros and compared with what was served. Status stays settable by a case before
  // ensure() runs.
  VcRuntime() {
    for (std::size_t i = 0; i < redist.size(); ++i) redist[i] = static_cast<char>('a' + i % 26);
    platform.environment["SystemRoot"] = (dir / "win").string();
    fs::create_directories(system32());
    write_file(system32() / "msvcp140.dll", small_pe(0, (14u << 16) | 40u));
    fs::create_directories(dir / "client");
    server.server().Get("/vc_redist.x64.exe", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(redist, "application/octet-stream");
    });
    server.start();
    download_url = server.url("/vc_redist.x64.exe");
    // Stands in for a successful install. It is cleared in the old-runtime test so that the
    // runtime stays at 14.40 after each run.
    platform.installer_effect = [this] {
      for (const auto dll : launch::VC_RUNTIME_DLLS)
        write_file(system32() / dll, small_pe(0, (14u << 16) | 44u));
    };
  }

  using AppFixture::dir;
  using AppFixture::platform;

  fs::path system32() const { return dir / "win" / "System32"; }

  // Reports through the fixture's shell, so the launch:status events can be read back with
  // events(), and downloads from the local server.
  CancellableStatus ensure(std::stop_token cancel = {}) {
    const launch::LaunchStatusReporter reporter(shell);
    return launch::ensure_vc_runtime(platform, dir / "client", reporter, cancel, download_url);
  }

  LocalHttpServer server;
  std::string redist = std::string(300'000, '\0');
  int status = 200;
  std::string download_url;
};

TEST_F(VcRuntime, InstallsTheRedistributableThatWasCheckedAndShowsTheDownloadInWholePercents) {
  const auto ready = ensure();

  ASSERT_TRUE(ready) << failure_text(ready.error());
  ASSERT_EQ(platform.ran.size(), 1u);
  // The one recorded run must use the very path whose signature was checked.
  EXPECT_EQ(platform.signature_checked, (std::vector<fs::path>{platform.ran[0].program}))
      << "the file that was run is the one whose signature was checked";
  EXPECT_EQ(platform.ran[0].program.filename(), "KAVESK-vc_redist-4242.exe");
  EXPECT_EQ(platform.ran[0].args, (std::vector<std::string>{"/install", "/passive", "/norestart"}));
  EXPECT_EQ(platform.ran[0].bytes, redist);
  // After success the temporary folder must hold nothing, so the downloaded installer is removed.
  EXPECT_TRUE(fs::is_empty(platform.temp)) << "the installer stays behind";

  const auto statuses = events("launch:status");
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses.front(), (json{{"message", "Скачивание Microsoft Visual C++…"}, {"percent", 0}}));
  int last = 0;
  // Skips the first event (0%, start of download) and the last (the install prompt); every event
  // between must raise the percent and state it in its text, ending at exactly 100.
  for (std::size_t i = 1; i + 1 < statuses.size(); ++i) {
    const int percent = statuses[i]["percent"];
    EXPECT_GT(percent, last);
    EXPECT_EQ(statuses[i]["message"], "Скачивание Microsoft Visual C++: " + std::to_string(percent) + "%");
    last = percent;
  }
  EXPECT_EQ(last, 100);
  EXPECT_EQ(statuses.back()["message"],
            "Установка Microsoft Visual C++… Разрешите изменения, если Windows спросит.");
}

// arrange changes the fixture before ensure(); error is the full text the player must read.
struct RuntimeFailure {
  const char* name;
  std::function<void(VcRuntime&)> arrange;
  std::string error;
};

class VcRuntimeFails : public VcRuntime, public ::testing::WithParamInterface<RuntimeFailure> {};

TEST_P(VcRuntimeFails, WithTheTextThePlayerReads) {
  GetParam().arrange(*this);
  const auto ready = ensure();
  ASSERT_FALSE(ready);
  EXPECT_EQ(failure_text(ready.error()), GetParam().error);
  EXPECT_TRUE(platform.ran.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VcRuntimeFails,
    ::testing::Values(
        RuntimeFailure{
            "NotFound", [](VcRuntime& t) { t.status = 404; },
            "Игре нужен свежий Microsoft Visual C++, но скачать его не удалось (HTTP status 404). " +
                MANUAL_HINT},
        RuntimeFailure{"OtherPublisher", [](VcRuntime& t) { t.platform.signer = "Contoso Ltd"; },
                       "Скачанный установщик Visual C++ подписан не Microsoft (Contoso Ltd). " + MANUAL_HINT},
        RuntimeFailure{
            "InvalidSignature",
            [](VcRuntime& t) { t.platform.signer = std::unexpected(platform::SignatureFailure{0x800B0100}); },
            "Скачанный установщик Visual C++ не прошёл проверку: подпись установщика "
            "недействительна (0x800B0100). " +
                MANUAL_HINT},
        // A link put at the installer's place is never written through.
        RuntimeFailure{
            "ALinkAtTheInstallersPlace",
            [](VcRuntime& t) {
              // A link already sits at the installer's temporary path. Saving refuses to write
              // through it, and the error text carries the OS's File exists code.
              write_file(t.dir / "elsewhere", "his");
              fs::create_symlink(t.dir / "elsewhere", t.platform.temp / "KAVESK-vc_redist-4242.exe");
            },
            "Игре нужен свежий Microsoft Visual C++, но скачать его не удалось (не удалось сохранить "
            "установщик: File exists (os error 17)). " +
                MANUAL_HINT}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop requested before the call ends it as cancelled before any signature check or run.
TEST_F(VcRuntime, ACancelledDownloadRunsNothing) {
  std::stop_source cancel;
  cancel.request_stop();
  const auto ready = ensure(cancel.get_token());
  ASSERT_FALSE(ready);
  EXPECT_TRUE(is_cancelled(ready.error()));
  EXPECT_TRUE(platform.signature_checked.empty());
  EXPECT_TRUE(platform.ran.empty());
}

// What the player reads when the installer ran and the runtime is still too old, by its exit code.
TEST_F(VcRuntime, AnInstallerThatLeftTheRuntimeOldSaysWhatToDo) {
  struct Case {
    std::uint32_t code;
    std::string error;
  };
  // Shared by a declined elevation and exit code 1602; 1618 gets its own busy text, and any other
  // code is named in a generic failure with the hint.
  const std::string allow =
      "Без Microsoft Visual C++ 14.44 или новее игра закроется при запуске. Нажмите «Играть» ещё раз и "
      "разрешите установку.";
  const Case cases[] = {
      {platform::EXIT_ELEVATION_DECLINED, allow},
      {1602, allow},
      {1618, "Сейчас идёт другая установка Windows. Дождитесь её окончания и нажмите «Играть» ещё раз."},
      {5, "Не удалось обновить Microsoft Visual C++ (код 5). " + MANUAL_HINT},
  };
  // With no effect the runtime stays old after every run, and run_answers feeds each case's exit
  // code to the single run.
  platform.installer_effect = nullptr;
  for (const auto& c : cases) {
    platform.run_answers = {std::optional<std::uint32_t>(c.code)};
    const auto ready = ensure();
    ASSERT_FALSE(ready) << c.code;
    EXPECT_EQ(failure_text(ready.error()), c.error) << c.code;
  }
}

}  // namespace
}  // namespace kavesk::test
