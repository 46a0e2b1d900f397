/*
 * Tests the POSIX installer path: an installer file is created through the platform, written and
 * finished, then run with run_and_wait or start_launcher_installer, checked for an Authenticode
 * signer, or inspected where it sits. The fixture points XDG_RUNTIME_DIR at a private temporary
 * folder of its own, so installers land there unless a test opens that folder to others and
 * supplies TMPDIR instead. Several tests plant links, existing files or swapped names to show that
 * what is written, read and run is the file held by the installer's descriptor. Restart,
 * environment removal and the process id are checked at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/posix/installer_file.hpp"
#include "platform/posix/posix_platform.hpp"
#include "support/env_override.hpp"
#include "support/little_endian.hpp"
#include "support/temp_dir.hpp"

namespace kavesk::platform {
namespace {

namespace fs = std::filesystem;

using test::EnvOverride;

// Creates, writes and finishes one installer; only a failed creation gives null, while a failed
// write or finish is recorded and the file is still returned.
std::unique_ptr<InstallerFile> installer(Platform& platform, const std::string& bytes,
                                         std::string_view name = "setup.exe") {
  auto file = platform.create_installer_file(name);
  EXPECT_TRUE(file) << file.error();
  if (!file) return nullptr;
  EXPECT_TRUE((*file)->write(bytes));
  EXPECT_TRUE((*file)->finish());
  return std::move(*file);
}

// The shebang makes the kernel run the body under /bin/sh; the trailing newline ends the last
// command.
std::string script(const std::string& body) {
  return "#!/bin/sh\n" + body + "\n";
}

// Where the file behind an installer's descriptor sits now.
fs::path location(const InstallerFile& file) {
  // The installer's path is read as a link whose target is the file's current name, so a rename of
  // its folder or file shows here.
  return fs::read_symlink(file.path());
}

// lstat reports a link's own mode, and masking with 07777 drops the file type, so a private folder
// with st_mode 040700 gives 0700.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Installers go under a private runtime folder of the test's own.
class PosixInstallers : public ::testing::Test {
 protected:
  // Runs after every member is built, platform included; tests that later set 0777 still see the
  // fallback, so the folder is judged when an installer is created.
  PosixInstallers() { ::chmod(runtime.path().c_str(), 0700); }

  test::TempDir runtime;
  // Declared after runtime so its path exists, and before platform so the variable is already set
  // when the platform is built.
  EnvOverride runtime_env{"XDG_RUNTIME_DIR", runtime.path().string()};
  PosixPlatform platform;
};

TEST_F(PosixInstallers, RunAndWaitGivesTheExitCodeWithTheArgumentsPassedApart) {
  const auto program =
      installer(platform, script("[ \"$1\" = /install ] && [ \"$2\" = 'a b' ] && exit 3; exit 9"));
  // The second argument holds a space, so exit 3 shows that both arrived as separate, unsplit
  // arguments; any mismatch gives 9.
  const auto run = platform.run_and_wait(*program, {"/install", "a b"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(*run, std::optional<std::uint32_t>(3));
}

TEST_F(PosixInstallers, AProgramThatCannotStartGivesTheSystemText) {
  // The kernel cannot find the interpreter, so the start fails with errno 2 and its text.
  const auto missing_interpreter = installer(platform, "#!/nonexistent/interpreter\n");
  const auto run = platform.run_and_wait(*missing_interpreter, {});
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().find("(os error 2)"), std::string::npos) << run.error();
  // No shebang and no executable format: the launcher start refuses it as well.
  const auto plain = installer(platform, "not a program");
  EXPECT_FALSE(platform.start_launcher_installer(*plain, {}));
}

TEST_F(PosixInstallers, TheLauncherInstallerRunsToItsEndBeforeTheLauncherGoesOn) {
  test::TempDir dir;
  const auto marker = dir / "ran";
  const auto program = installer(platform, script("echo \"$1\" > '" + marker.string() + "'"));
  const auto started = platform.start_launcher_installer(*program, {"/P"});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, LauncherInstall::installed);
  // The marker is already written when the call returns, so the call waited for the script to end.
  EXPECT_EQ(test::read_file(marker), "/P\n");

  const auto failing = installer(platform, script("exit 4"));
  const auto failed = platform.start_launcher_installer(*failing, {});
  ASSERT_FALSE(failed);
  // A non-zero exit is an error that carries the code.
  EXPECT_EQ(failed.error(), "the installer failed with exit code 4");
}

// The smallest PE file the signing tool takes: headers and one section holding a return.
std::string minimal_program() {
  // 0x400 bytes: the headers fill the first 0x200, and the one section's raw data fills 0x200 to
  // 0x400.
  std::string pe(0x400, '\0');
  const auto put16 = [&](std::size_t at, std::uint16_t v) { test::put16(pe, at, v); };
  const auto put32 = [&](std::size_t at, std::uint32_t v) { test::put32(pe, at, v); };
  pe.replace(0, 2, "MZ");
  // The offset at 0x3C points to the PE signature at 0x40, which the COFF header follows at 0x44.
  put32(0x3C, 0x40);
  pe.replace(0x40, 4, std::string("PE\0\0", 4));
  const std::size_t coff = 0x44;
  put16(coff, 0x14C);        // i386
  put16(coff + 2, 1);        // one section
  put16(coff + 16, 224);     // optional header size
  put16(coff + 18, 0x0102);  // executable, 32-bit
  const std::size_t opt = coff + 20;
  put16(opt, 0x10B);          // PE32
  put32(opt + 16, 0x1000);    // entry point
  put32(opt + 28, 0x400000);  // image base
  put32(opt + 32, 0x1000);    // section alignment
  put32(opt + 36, 0x200);     // file alignment
  put16(opt + 40, 4);
  put16(opt + 48, 4);
  put32(opt + 56, 0x2000);  // image size
  put32(opt + 60, 0x200);   // headers size
  put16(opt + 68, 3);       // console
  put32(opt + 92, 16);      // data directories
  // The section table follows the 224-byte optional header: 0x44 + 20 + 224 = 0x138.
  const std::size_t section = opt + 224;
  pe.replace(section, 5, ".text");
  // The section is mapped at 0x1000, the entry point, and its 0x200 raw bytes are read from file
  // offset 0x200.
  put32(section + 8, 0x1000);
  put32(section + 12, 0x1000);
  put32(section + 16, 0x200);
  put32(section + 20, 0x200);
  put32(section + 36, 0x60000020);
  // The single return instruction sits at the entry point.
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
  // A self-signed certificate restricted to code signing, with no passphrase on the key, so it can
  // be the only trust anchor.
  const std::string make_certificate =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout '" +
      key.string() + "' -out '" + certificate.string() + "' -subj '" + subject +
      "' -addext extendedKeyUsage=codeSigning >/dev/null 2>&1";
  const std::string sign = "/usr/bin/osslsigncode sign -certs '" + certificate.string() + "' -key '" +
                           key.string() + "' -in '" + unsigned_program.string() + "' -out '" +
                           program.string() + "' >/dev/null 2>&1";
  // Signing runs only if the certificate was made; either tool failing gives nullopt.
  if (std::system(make_certificate.c_str()) != 0 || std::system(sign.c_str()) != 0) return std::nullopt;
  return SignedProgram{program, certificate};
}

TEST_F(PosixInstallers, TheSignerIsReadFromTheCertificateNotFromItsOneLineSubject) {
  if (!fs::exists("/usr/bin/osslsigncode")) GTEST_SKIP() << "osslsigncode is not installed";
  struct Case {
    std::string subject;
    std::string signer;
  };
  // The escaped slash keeps "/CN=…" inside the organisation's value; the later cases show the
  // fallbacks, the unit and then the organisation, when no CN is present.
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
    // The program's own certificate is the CA file, so the chain ends at it.
    platform.authenticode_ca_file = program->certificate;
    const auto signer = platform.authenticode_signer(program->program);
    ASSERT_TRUE(signer) << c.subject;
    EXPECT_EQ(*signer, c.signer) << c.subject;
  }
}

TEST_F(PosixInstallers, AFileThatIsNoProgramHasNoAuthenticodeSigner) {
  test::TempDir dir;
  test::write_file(dir / "page.exe", "<html>not found</html>");
  const auto signer = platform.authenticode_signer(dir / "page.exe");
  ASSERT_FALSE(signer);
  // The error carries a numeric code, here the one for a subject whose form is unknown.
  EXPECT_EQ(signer.error().code, std::optional<std::uint32_t>(TRUST_E_SUBJECT_FORM_UNKNOWN));
  // The check reads an installer through its descriptor's path as well.
  const auto page = installer(platform, "<html>not found</html>");
  // The same check through the descriptor's path rather than a plain file.
  const auto by_descriptor = platform.authenticode_signer(page->path());
  ASSERT_FALSE(by_descriptor);
  EXPECT_EQ(by_descriptor.error().code, std::optional<std::uint32_t>(TRUST_E_SUBJECT_FORM_UNKNOWN));
}

TEST_F(PosixInstallers, LiveInAFreshFolderOnlyTheUserCanEnterAndGoWithIt) {
  auto file = installer(platform, script("exit 0"), "KAVESK_setup.exe");
  const auto where = location(*file);
  EXPECT_EQ(where.filename(), "KAVESK_setup.exe");
  // The file sits in a folder of its own, directly inside the runtime folder; canonical resolves
  // any link in the temporary path.
  EXPECT_EQ(where.parent_path().parent_path(), fs::canonical(runtime.path()));
  EXPECT_EQ(mode_of(where.parent_path()), 0700u);
  EXPECT_EQ(mode_of(where), 0700u);
  struct stat st {};
  ASSERT_EQ(::stat(where.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // Once finished, the installer can no longer be written: a write gives errno 9's text.
  EXPECT_TRUE(file->write("late").error().find("(os error 9)") != std::string::npos);

  // Destroying the installer removes its folder too.
  file.reset();
  EXPECT_FALSE(fs::exists(where.parent_path()));
}

TEST_F(PosixInstallers, ARuntimeFolderOthersCanWriteToIsPassedOverForTheTemporaryFolder) {
  ::chmod(runtime.path().c_str(), 0777);
  // The runtime folder was just made writable by all, so it is passed over for TMPDIR.
  test::TempDir temporary;
  EnvOverride tmpdir("TMPDIR", temporary.path().string());
  const auto file = installer(platform, script("exit 0"));
  EXPECT_EQ(location(*file).parent_path().parent_path(), fs::canonical(temporary.path()));
}

TEST_F(PosixInstallers, WhatWasPlantedInTheTemporaryFolderIsNotUsed) {
  ::chmod(runtime.path().c_str(), 0777);
  test::TempDir temporary;
  EnvOverride tmpdir("TMPDIR", temporary.path().string());
  // The names earlier builds used, set up by another user: a folder and a link to his file.
  const auto pid = std::to_string(::getpid());
  test::TempDir elsewhere;
  test::write_file(elsewhere / "target", "his");
  fs::create_directory(temporary / ("KAVESK-update-" + pid));
  fs::create_directory_symlink(elsewhere.path(), temporary / ("KAVESK-update-" + pid) / "x");
  fs::create_symlink(elsewhere / "target", temporary / ("KAVESK-WebView2Setup-" + pid + ".exe"));
  fs::create_symlink(elsewhere / "target", temporary / ("KAVESK-vc_redist-" + pid + ".exe"));

  // The second name collides with a planted link, yet a new private folder is still used.
  for (const std::string& name : {std::string("KAVESK_setup.exe"), "KAVESK-WebView2Setup-" + pid + ".exe"}) {
    const auto file = installer(platform, "mine", name);
    const auto where = location(*file);
    EXPECT_NE(where.parent_path(), temporary / ("KAVESK-update-" + pid));
    EXPECT_EQ(mode_of(where.parent_path()), 0700u);
  }
  // The planted target kept its contents, and nothing new appeared beside it.
  EXPECT_EQ(test::read_file(elsewhere / "target"), "his");
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()), 1);
}

TEST(InstallerFileAtAPlace, NeverOpensAnExistingFileOrALink) {
  test::TempDir dir;
  test::TempDir elsewhere;
  test::write_file(elsewhere / "target", "his");
  fs::create_symlink(elsewhere / "target", dir / "linked.exe");
  test::write_file(dir / "existing.exe", "old");
  for (const auto name : {"linked.exe", "existing.exe"}) {
    // An existing name, whether a file or a link, fails with errno 17 rather than being opened.
    const auto file =
        DescriptorInstallerFile::create(dir.path(), name, false, DescriptorInstallerFile::Naming::location);
    ASSERT_FALSE(file) << name;
    EXPECT_NE(file.error().find("(os error 17)"), std::string::npos) << file.error();
  }
  EXPECT_EQ(test::read_file(elsewhere / "target"), "his");
  EXPECT_EQ(test::read_file(dir / "existing.exe"), "old");
  // Nor a folder that is itself a link.
  fs::create_directory_symlink(elsewhere.path(), dir / "folder");
  // A folder that is a link is refused too, and nothing is created through it.
  EXPECT_FALSE(DescriptorInstallerFile::create(dir / "folder", "a.exe", false,
                                               DescriptorInstallerFile::Naming::location));
  EXPECT_FALSE(fs::exists(elsewhere / "a.exe"));
}

TEST_F(PosixInstallers, WhatRunsIsWhatWasCheckedEvenWhenItsNameIsSwappedAfter) {
  test::TempDir dir;
  const auto marker = dir / "ran";
  const std::string checked = script("echo checked > '" + marker.string() + "'");
  const auto file = installer(platform, checked);
  // contents returns the bytes written, read back through the descriptor.
  ASSERT_EQ(*file->contents(), checked);

  // Someone puts another program at the installer's place after the check.
  const auto where = location(*file);
  test::write_file(dir / "other", script("echo swapped > '" + marker.string() + "'"));
  ::chmod((dir / "other").c_str(), 0700);
  // Moving the file into the installer's folder first makes the second rename a same-folder
  // replace of the installer's name.
  fs::rename(dir / "other", where.parent_path() / "other");
  fs::rename(where.parent_path() / "other", where);
  // The name now holds the other program, while the descriptor still refers to the checked file.
  ASSERT_NE(test::read_file(where), checked);

  const auto run = platform.run_and_wait(*file, {});
  ASSERT_TRUE(run) << run.error();
  // The checked script ran, not the one now at its name.
  EXPECT_EQ(test::read_file(marker), "checked\n");
  EXPECT_EQ(*file->contents(), checked);
}

TEST(PosixRestart, ReplacesTheProcessWithANewRunOfTheProgram) {
  // this_program_path matches the running executable's link.
  EXPECT_EQ(this_program_path(), fs::read_symlink("/proc/self/exe"));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // In the child, a successful restart becomes sh and exits 7; _exit(99) runs only if the restart
  // returned.
  if (child == 0) {
    (void)restart_program("/bin/sh", {"sh", "-c", "exit 7"});
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);

  // A failed restart returns errno 2's text and leaves the test process in place.
  const auto failed = restart_program("/nonexistent/program", {"program"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("(os error 2)"), std::string::npos) << failed.error();
}

TEST(PosixEnvironment, ARemovedVariableIsGoneForTheProcess) {
  PosixPlatform platform;
  ::setenv("KAVESK_TEST_REMOVED", "1", 1);
  ASSERT_TRUE(platform.remove_env("KAVESK_TEST_REMOVED"));
  EXPECT_FALSE(platform.env("KAVESK_TEST_REMOVED"));
  // current_process_id reports the same id as getpid.
  EXPECT_EQ(platform.current_process_id(), static_cast<std::uint32_t>(::getpid()));
}

}  // namespace
}  // namespace kavesk::platform
