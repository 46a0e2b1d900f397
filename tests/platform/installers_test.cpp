#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/posix/posix_platform.hpp"
#include "support/temp_dir.hpp"

namespace kavesk::platform {
namespace {

namespace fs = std::filesystem;

fs::path script(const test::TempDir& dir, const std::string& name, const std::string& body) {
  const auto path = dir / name;
  test::write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(PosixInstallers, RunAndWaitGivesTheExitCodeWithTheArgumentsPassedApart) {
  test::TempDir dir;
  PosixPlatform platform;
  const auto program = script(dir, "setup", "[ \"$1\" = /install ] && [ \"$2\" = 'a b' ] && exit 3; exit 9");
  const auto run = platform.run_and_wait(program, {"/install", "a b"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(*run, std::optional<std::uint32_t>(3));
}

TEST(PosixInstallers, AProgramThatCannotStartGivesTheSystemText) {
  test::TempDir dir;
  PosixPlatform platform;
  const auto run = platform.run_and_wait(dir / "missing", {});
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().find("(os error 2)"), std::string::npos) << run.error();
  test::write_file(dir / "plain", "not a program");
  EXPECT_FALSE(platform.start_program(dir / "plain", {}));
}

TEST(PosixInstallers, AStartedProgramRunsOnItsOwn) {
  test::TempDir dir;
  PosixPlatform platform;
  const auto marker = dir / "ran";
  const auto program = script(dir, "setup", "echo \"$1\" > '" + marker.string() + "'");
  ASSERT_TRUE(platform.start_program(program, {"/P"}));
  std::error_code ignored;
  for (int i = 0; i < 500 && fs::file_size(marker, ignored) != 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(test::read_file(marker), "/P\n");
}

TEST(PosixInstallers, AFileThatIsNoProgramHasNoAuthenticodeSigner) {
  test::TempDir dir;
  PosixPlatform platform;
  test::write_file(dir / "page.exe", "<html>not found</html>");
  const auto signer = platform.authenticode_signer(dir / "page.exe");
  ASSERT_FALSE(signer);
  EXPECT_EQ(signer.error().code, std::optional<std::uint32_t>(TRUST_E_SUBJECT_FORM_UNKNOWN));
}

TEST(PosixEnvironment, ARemovedVariableIsGoneForTheProcess) {
  PosixPlatform platform;
  ::setenv("KAVESK_TEST_REMOVED", "1", 1);
  ASSERT_TRUE(platform.remove_env("KAVESK_TEST_REMOVED"));
  EXPECT_FALSE(platform.env("KAVESK_TEST_REMOVED"));
  EXPECT_EQ(platform.current_process_id(), static_cast<std::uint32_t>(::getpid()));
}

}  // namespace
}  // namespace kavesk::platform
