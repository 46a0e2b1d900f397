#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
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

// The smallest PE file the signing tool takes: headers and one section holding a return.
std::string minimal_program() {
  std::string pe(0x400, '\0');
  const auto put16 = [&](std::size_t at, std::uint16_t v) {
    pe[at] = static_cast<char>(v & 0xFF);
    pe[at + 1] = static_cast<char>(v >> 8);
  };
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    put16(at, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(at + 2, static_cast<std::uint16_t>(v >> 16));
  };
  pe.replace(0, 2, "MZ");
  put32(0x3C, 0x40);
  pe.replace(0x40, 4, std::string("PE\0\0", 4));
  const std::size_t coff = 0x44;
  put16(coff, 0x14C);              // i386
  put16(coff + 2, 1);              // one section
  put16(coff + 16, 224);           // optional header size
  put16(coff + 18, 0x0102);        // executable, 32-bit
  const std::size_t opt = coff + 20;
  put16(opt, 0x10B);               // PE32
  put32(opt + 16, 0x1000);         // entry point
  put32(opt + 28, 0x400000);       // image base
  put32(opt + 32, 0x1000);         // section alignment
  put32(opt + 36, 0x200);          // file alignment
  put16(opt + 40, 4);
  put16(opt + 48, 4);
  put32(opt + 56, 0x2000);         // image size
  put32(opt + 60, 0x200);          // headers size
  put16(opt + 68, 3);              // console
  put32(opt + 92, 16);             // data directories
  const std::size_t section = opt + 224;
  pe.replace(section, 5, ".text");
  put32(section + 8, 0x1000);
  put32(section + 12, 0x1000);
  put32(section + 16, 0x200);
  put32(section + 20, 0x200);
  put32(section + 36, 0x60000020);
  pe[0x200] = '\xC3';
  return pe;
}

// A program signed with a certificate of the given subject (one-line form), which is its own
// trust anchor.
struct SignedProgram {
  fs::path program;
  fs::path certificate;
};
std::optional<SignedProgram> signed_program(const test::TempDir& dir, const std::string& subject) {
  const auto key = dir / "key.pem";
  const auto certificate = dir / "cert.pem";
  const auto unsigned_program = dir / "unsigned.exe";
  const auto program = dir / "signed.exe";
  test::write_file(unsigned_program, minimal_program());
  const std::string make_certificate =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout '" + key.string() + "' -out '" +
      certificate.string() + "' -subj '" + subject + "' -addext extendedKeyUsage=codeSigning >/dev/null 2>&1";
  const std::string sign = "/usr/bin/osslsigncode sign -certs '" + certificate.string() + "' -key '" +
                           key.string() + "' -in '" + unsigned_program.string() + "' -out '" +
                           program.string() + "' >/dev/null 2>&1";
  if (std::system(make_certificate.c_str()) != 0 || std::system(sign.c_str()) != 0) return std::nullopt;
  return SignedProgram{program, certificate};
}

TEST(PosixInstallers, TheSignerIsReadFromTheCertificateNotFromItsOneLineSubject) {
  if (!fs::exists("/usr/bin/osslsigncode")) GTEST_SKIP() << "osslsigncode is not installed";
  struct Case {
    std::string subject;
    std::string signer;
  };
  for (const auto& c : {
           // An organisation whose value holds "/CN=" must not pass for the signer's name.
           Case{"/O=Evil\\/CN=Microsoft Corporation/CN=KAVESK Games", "KAVESK Games"},
           Case{"/CN=KAVESK Games/O=Other", "KAVESK Games"},
           Case{"/O=Org/OU=Unit", "Unit"},
           Case{"/C=RU/O=KAVESK", "KAVESK"},
       }) {
    test::TempDir dir;
    const auto program = signed_program(dir, c.subject);
    ASSERT_TRUE(program) << "openssl or osslsigncode failed for " << c.subject;
    PosixPlatform platform;
    platform.authenticode_ca_file = program->certificate;
    const auto signer = platform.authenticode_signer(program->program);
    ASSERT_TRUE(signer) << c.subject;
    EXPECT_EQ(*signer, c.signer) << c.subject;
  }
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
