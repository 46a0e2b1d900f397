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

const std::string MANUAL_HINT =
    "Установите его вручную: https://learn.microsoft.com/cpp/windows/latest-supported-vc-redist (файл "
    "vc_redist.x64.exe), затем запустите игру снова.";

// A Windows folder whose runtime is too old, the redistributable served locally, and installer steps
// that record what they were given; the installer puts a current runtime in place.
class VcRuntime : public AppFixture {
 public:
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
    steps.download_url = server.url("/vc_redist.x64.exe");
    steps.verify_microsoft_signature =
        [this](const platform::InstallerFile& installer) -> Result<std::string> {
      checked.emplace_back(*installer.contents());
      return signer;
    };
    steps.run_installer_and_wait = [this](const platform::InstallerFile& installer,
                                          const std::string& arguments) {
      runs.push_back({installer.name(), arguments, std::string(*installer.contents())});
      for (const auto dll : launch::VC_RUNTIME_DLLS)
        write_file(system32() / dll, small_pe(0, (14u << 16) | 44u));
      return Result<std::uint32_t>(0);
    };
  }

  using AppFixture::dir;
  using AppFixture::platform;

  fs::path system32() const { return dir / "win" / "System32"; }

  CancellableStatus ensure(std::stop_token cancel = {}) {
    const launch::LaunchStatusReporter reporter(shell);
    return launch::ensure_vc_runtime(platform, dir / "client", reporter, cancel, steps);
  }

  struct Run {
    std::string name, arguments, bytes;
  };

  LocalHttpServer server;
  std::string redist = std::string(300'000, '\0');
  int status = 200;
  Result<std::string> signer = std::string("Microsoft Corporation");
  launch::InstallerSteps steps;
  std::vector<std::string> checked;
  std::vector<Run> runs;
};

TEST_F(VcRuntime, InstallsTheRedistributableThatWasCheckedAndShowsTheDownloadInWholePercents) {
  const auto ready = ensure();

  ASSERT_TRUE(ready) << failure_text(ready.error());
  EXPECT_EQ(checked, (std::vector<std::string>{redist}));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].name, "KAVESK-vc_redist-4242.exe");
  EXPECT_EQ(runs[0].arguments, "/install /passive /norestart");
  EXPECT_EQ(runs[0].bytes, redist);
  EXPECT_TRUE(fs::is_empty(platform.temp)) << "the installer stays behind";

  const auto statuses = events("launch:status");
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses.front(), (json{{"message", "Скачивание Microsoft Visual C++…"}, {"percent", 0}}));
  int last = 0;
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
  EXPECT_TRUE(runs.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VcRuntimeFails,
    ::testing::Values(
        RuntimeFailure{
            "NotFound", [](VcRuntime& t) { t.status = 404; },
            "Игре нужен свежий Microsoft Visual C++, но скачать его не удалось (HTTP status 404). " +
                MANUAL_HINT},
        RuntimeFailure{"OtherPublisher", [](VcRuntime& t) { t.signer = std::string("Contoso Ltd"); },
                       "Скачанный установщик Visual C++ подписан не Microsoft (Contoso Ltd). " + MANUAL_HINT},
        // A link put at the installer's place is never written through.
        RuntimeFailure{
            "ALinkAtTheInstallersPlace",
            [](VcRuntime& t) {
              write_file(t.dir / "elsewhere", "his");
              fs::create_symlink(t.dir / "elsewhere", t.platform.temp / "KAVESK-vc_redist-4242.exe");
            },
            "Игре нужен свежий Microsoft Visual C++, но скачать его не удалось (не удалось сохранить "
            "установщик: File exists (os error 17)). " +
                MANUAL_HINT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VcRuntime, ACancelledDownloadRunsNothing) {
  std::stop_source cancel;
  cancel.request_stop();
  const auto ready = ensure(cancel.get_token());
  ASSERT_FALSE(ready);
  EXPECT_TRUE(is_cancelled(ready.error()));
  EXPECT_TRUE(checked.empty());
  EXPECT_TRUE(runs.empty());
}

}  // namespace
}  // namespace kavesk::test
