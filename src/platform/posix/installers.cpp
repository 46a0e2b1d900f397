#include <fcntl.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "core/files.hpp"
#include "core/io_error.hpp"
#include "core/unique_fd.hpp"
#include "platform/posix/installer_file.hpp"
#include "platform/posix/posix_platform.hpp"
#include "platform/posix/spawn.hpp"

extern char** environ;

namespace kavesk::platform {

namespace {

std::string errno_text(int code) {
  return io_error_text(std::error_code(code, std::generic_category()));
}

// Runs the installer from its open file: by its real path while that holds the file, else through its
// descriptor, never by a name looked up again.
Result<pid_t> spawn(const InstallerFile& installer, const std::vector<std::string>& args, SpawnSetup& setup) {
  const auto* file = dynamic_cast<const DescriptorInstallerFile*>(&installer);
  if (file == nullptr || file->descriptor() < 0) return fail(errno_text(EBADF));
  std::vector<std::string> texts{file->name()};
  texts.insert(texts.end(), args.begin(), args.end());
  return spawn_held_program(
      {.file = file->descriptor(), .folder = file->folder_descriptor(), .name = file->name()}, argv_of(texts),
      environ, setup);
}

struct ToolRun {
  int exit_code = 0;
  std::string output;  // standard output and error, interleaved
};

// Started by this path only: a program of the same name earlier on PATH must not stand in for the
// signature check. It is where Debian's package puts it.
constexpr std::string_view OSSLSIGNCODE = "/usr/bin/osslsigncode";

Result<ToolRun> run_tool(const fs::path& tool, const std::vector<std::string>& args) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(errno_text(errno));
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  setup.hand(write_end.get(), STDOUT_FILENO);
  setup.hand(write_end.get(), STDERR_FILENO);
  std::vector<std::string> texts{tool.string()};
  texts.insert(texts.end(), args.begin(), args.end());
  const auto pid = start_process(texts.front(), argv_of(texts), environ, setup);
  if (!pid) return fail(pid.error());
  write_end.reset();
  ToolRun run;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n > 0) {
      run.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  auto code = wait_for_child(*pid);
  if (!code) return fail(code.error());
  run.exit_code = *code;
  return run;
}

// The first value of one attribute of a certificate's subject, as UTF-8.
std::optional<std::string> name_attribute(X509_NAME* name, int nid) {
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return std::nullopt;
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
  if (length < 0) return std::nullopt;
  std::string value(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return value;
}

// Windows' simple display name of the first signer: the common name, else the unit, else the
// organisation. Read from the signature's certificate itself: the tool's one-line subject
// ("/O=.../CN=...") cannot be split safely, since a value may hold "/CN=" of its own.
std::optional<std::string> signer_display_name(const std::string& der) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> signature(
      d2i_PKCS7(nullptr, &bytes, static_cast<long>(der.size())), PKCS7_free);
  if (!signature || !PKCS7_type_is_signed(signature.get())) return std::nullopt;
  // The stack is ours, the certificates in it stay the signature's.
  const auto free_stack = [](STACK_OF(X509) * stack) { sk_X509_free(stack); };
  std::unique_ptr<STACK_OF(X509), decltype(free_stack)> signers(
      PKCS7_get0_signers(signature.get(), nullptr, 0), free_stack);
  if (!signers || sk_X509_num(signers.get()) < 1) return std::nullopt;
  X509_NAME* subject = X509_get_subject_name(sk_X509_value(signers.get(), 0));
  for (const int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName}) {
    if (auto value = name_attribute(subject, nid); value && !value->empty()) return value;
  }
  return std::nullopt;
}

// The file's signature (DER PKCS #7) as the tool that verified it reads it.
std::optional<std::string> extract_signature(const fs::path& file) {
  std::string folder = (fs::temp_directory_path() / "kavesk-signature-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return std::nullopt;
  const fs::path out = fs::path(folder) / "signature.der";
  const auto run = run_tool(OSSLSIGNCODE, {"extract-signature", "-in", file.string(), "-out", out.string()});
  std::optional<std::string> der;
  if (run && run->exit_code == 0) {
    if (auto bytes = read_whole_file(out)) der = std::move(*bytes);
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return der;
}

std::uint32_t verification_code(const std::string& output) {
  if (output.find("No signature found") != std::string::npos) return TRUST_E_NOSIGNATURE;
  if (output.find("unsupported input file type") != std::string::npos) return TRUST_E_SUBJECT_FORM_UNKNOWN;
  return TRUST_E_SUBJECT_NOT_TRUSTED;
}

}  // namespace

Status PosixPlatform::remove_env(std::string_view name) {
  if (::unsetenv(std::string(name).c_str()) != 0) return fail(errno_text(errno));
  return {};
}

std::uint32_t PosixPlatform::current_process_id() const {
  return static_cast<std::uint32_t>(::getpid());
}

// Under the user's runtime folder when it is the user's own private one, else the temporary folder;
// either way in a fresh folder of random name that only this user can enter.
Result<std::unique_ptr<InstallerFile>> PosixPlatform::create_installer_file(std::string_view name) const {
  fs::path parent = temp_dir();
  if (const auto runtime = env("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute()) {
    struct stat st {};
    if (::stat(runtime->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) == 0)
      parent = *runtime;
  }
  std::string folder = (parent / "KAVESK-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return fail(errno_text(errno));
  auto file =
      DescriptorInstallerFile::create(folder, name, true, DescriptorInstallerFile::Naming::descriptor);
  if (!file) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return fail(file.error());
  }
  return std::unique_ptr<InstallerFile>(std::move(*file));
}

Result<std::optional<std::uint32_t>> PosixPlatform::run_and_wait(const InstallerFile& installer,
                                                                 const std::vector<std::string>& args) {
  SpawnSetup setup;
  const auto pid = spawn(installer, args, setup);
  if (!pid) return fail(pid.error());
  const auto code = wait_for_child(*pid);
  if (!code) return fail(code.error());
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*code));
}

Result<LauncherInstall> PosixPlatform::start_launcher_installer(const InstallerFile& installer,
                                                                const std::vector<std::string>& args) {
  SpawnSetup setup;
  // A session of its own, so the installer is not taken down with the launcher's terminal.
  ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID);
  const auto pid = spawn(installer, args, setup);
  if (!pid) return fail(pid.error());
  const auto code = wait_for_child(*pid);
  if (!code) return fail(code.error());
  if (*code != 0) return fail("the installer failed with exit code " + std::to_string(*code));
  return LauncherInstall::installed;
}

std::expected<std::string, SignatureFailure> PosixPlatform::authenticode_signer(const fs::path& file) {
  std::vector<std::string> args{"verify", "-in", file.string(), "-ignore-cdp", "-ignore-crl"};
  if (authenticode_ca_file) {
    args.push_back("-CAfile");
    args.push_back(authenticode_ca_file->string());
  }
  const auto run = run_tool(OSSLSIGNCODE, args);
  if (!run) return std::unexpected(SignatureFailure{TRUST_E_SUBJECT_NOT_TRUSTED});
  if (run->exit_code != 0) return std::unexpected(SignatureFailure{verification_code(run->output)});
  const auto der = extract_signature(file);
  auto name = der ? signer_display_name(*der) : std::nullopt;
  if (!name) return std::unexpected(SignatureFailure{});
  return *name;
}

Result<std::string> PosixPlatform::webview_runtime_version() {
  // WebKitGTK is linked into the program: the window's engine is there whenever the program runs.
  return std::string("WebKitGTK");
}

}  // namespace kavesk::platform
