/*
 * Checks before each start that the Visual C++ runtime DLLs in the system folder are at least as
 * new as the toolset the client binaries were linked with, and installs Microsoft's
 * redistributable when they are not. ensure_vc_runtime derives the required version from the
 * client folder, compares it with the DLL file versions and downloads the installer only when a
 * problem remains. It then checks the signature, runs /install and, when the installer reports
 * itself already installed, /repair. After each run the DLLs are checked again. Only the download
 * observes the stop token; the folder scan and the installation run through run_blocking.
 */
#include "launch/vc_runtime.hpp"

#include "core/progress.hpp"
#include "core/tasks.hpp"
#include "core/text.hpp"
#include "delivery/installer_download.hpp"
#include "delivery/installer_run.hpp"
#include "deployment.hpp"
#include "launch/pe_file.hpp"

namespace kavesk::launch {
namespace {

constexpr std::string_view MANUAL_INSTALL_PAGE =
    "https://learn.microsoft.com/cpp/windows/latest-supported-vc-redist";
// The redistributable's own exit codes (Windows Installer's).
constexpr std::uint32_t EXIT_USER_CANCELLED = 1602;
constexpr std::uint32_t EXIT_ANOTHER_INSTALL_RUNS = 1618;
constexpr std::uint32_t EXIT_ALREADY_INSTALLED = 1638;
constexpr std::uint32_t EXIT_RESTART_NEEDED = 3010;

std::string manual_install_hint() {
  return format_text("Установите его вручную: {} (файл vc_redist.x64.exe), затем запустите игру снова.",
                     {MANUAL_INSTALL_PAGE});
}

// Without SystemRoot there is no Windows installation (no compatibility layer) whose runtime the
// client would load, so there is nothing to check.
std::optional<std::filesystem::path> system_folder(const platform::Platform& platform) {
  auto root = platform.env("SystemRoot");
  if (!root) return std::nullopt;
  return std::filesystem::path(*root) / "System32";
}

std::optional<RuntimeVersion> installed_dll_version(const std::filesystem::path& dll) {
  auto version = pe_file_version(dll);
  if (!version) return std::nullopt;
  // The high 16 bits of the file version's most significant word are the major number and the low
  // 16 the minor, so ms = 0x000E002C reads as 14.44.
  return RuntimeVersion{static_cast<std::uint16_t>(version->ms >> 16),
                        static_cast<std::uint16_t>(version->ms & 0xFFFF)};
}

std::string installer_name(const platform::Platform& platform) {
  // The process id in the name keeps two running launchers from writing the same installer file.
  return "KAVESK-vc_redist-" + std::to_string(platform.current_process_id()) + ".exe";
}

std::string progress_text(std::uint8_t percent) {
  return format_text("Скачивание Microsoft Visual C++: {}%", {std::to_string(percent)});
}

// The redistributable in an installer file of its own.
Cancellable<std::unique_ptr<platform::InstallerFile>> download_installer(const platform::Platform& platform,
                                                                         const std::string& url,
                                                                         const LaunchStatusReporter& reporter,
                                                                         std::stop_token cancel) {
  delivery::InstallerSource source;
  source.url = url;
  source.retried = true;
  // The 0 % went out with the download's first status.
  PercentReporter progress(
      [&reporter](std::uint8_t percent) { reporter.progress(progress_text(percent), percent); }, 0);
  auto installer = delivery::fetch_installer(platform, installer_name(platform), source, &progress, cancel);
  if (installer) return std::move(*installer);
  // A status failure and a file failure get their own wording; a transfer failure or a cancel
  // passes the fetch's own text through unchanged.
  return failure_from(installer.error(), [](const delivery::InstallerFetchFailure& failure) {
    using Kind = delivery::InstallerFetchFailure::Kind;
    switch (failure.kind) {
      case Kind::status:
        return format_text("HTTP status {}", {std::to_string(failure.status)});
      case Kind::file:
        return format_text("не удалось сохранить установщик: {}", {failure.text});
      case Kind::transfer:
      case Kind::cancelled:
        break;
    }
    return failure.text;
  });
}

std::string remaining_problem_text(std::uint32_t exit_code, RuntimeVersion required) {
  switch (exit_code) {
    // A declined elevation prompt and a cancel in the installer both get the same request: press
    // Play again and allow the install.
    case platform::EXIT_ELEVATION_DECLINED:
    case EXIT_USER_CANCELLED:
      return format_text(
          "Без Microsoft Visual C++ {} или новее игра закроется при запуске. Нажмите «Играть» ещё раз и "
          "разрешите установку.",
          {required.text()});
    case EXIT_ANOTHER_INSTALL_RUNS:
      return "Сейчас идёт другая установка Windows. Дождитесь её окончания и нажмите «Играть» ещё раз.";
    case EXIT_RESTART_NEEDED:
      return "Microsoft Visual C++ обновлён, но часть файлов заменится только после перезагрузки. "
             "Перезагрузите компьютер и запустите игру снова.";
    default:
      return format_text("Не удалось обновить Microsoft Visual C++ (код {}). {}",
                         {std::to_string(exit_code), manual_install_hint()});
  }
}

Result<std::uint32_t> run_installer(platform::Platform& platform, const platform::InstallerFile& installer,
                                    std::string_view mode) {
  // The /passive and /norestart switches make the installer show progress without asking anything,
  // and keep it from restarting Windows itself; a pending restart comes back as exit code 3010
  // instead.
  auto code =
      delivery::run_installer_and_wait(platform, installer, {std::string(mode), "/passive", "/norestart"});
  if (!code)
    return fail(format_text("Не удалось запустить установщик Microsoft Visual C++: {}", {code.error()}));
  return code;
}

std::string signature_refusal_text(const delivery::SignatureRefusal& refusal) {
  if (const auto* other = std::get_if<delivery::OtherSigner>(&refusal)) {
    return format_text("Скачанный установщик Visual C++ подписан не Microsoft ({}). {}",
                       {other->name, manual_install_hint()});
  }
  return format_text("Скачанный установщик Visual C++ не прошёл проверку: {}. {}",
                     {std::get<std::string>(refusal), manual_install_hint()});
}

Status install_runtime(platform::Platform& platform, RuntimeVersion required,
                       const platform::InstallerFile& installer, const LaunchStatusReporter& reporter) {
  // The downloaded file runs only when Microsoft signed it. Any other signer, or a check that
  // fails, returns the player text before anything is executed.
  const auto signed_by_microsoft = delivery::check_microsoft_signature(platform, installer);
  if (!signed_by_microsoft) return fail(signature_refusal_text(signed_by_microsoft.error()));
  reporter.message("Установка Microsoft Visual C++… Разрешите изменения, если Windows спросит.");
  auto code = run_installer(platform, installer, "/install");
  if (!code) return fail(code.error());
  // The DLL versions decide success, not the exit code: any code counts once every DLL is new
  // enough.
  if (check_vc_runtime_dlls(platform, required).empty()) return {};
  std::uint32_t last_code = *code;
  // Code 1638 means the installer found a version of its own already there and changed nothing. A
  // /repair run rewrites the files, and its code replaces the first run's code in the final
  // message.
  if (last_code == EXIT_ALREADY_INSTALLED) {
    reporter.message("Восстановление Microsoft Visual C++…");
    auto repaired = run_installer(platform, installer, "/repair");
    if (!repaired) return fail(repaired.error());
    last_code = *repaired;
    if (check_vc_runtime_dlls(platform, required).empty()) return {};
  }
  return fail(remaining_problem_text(last_code, required));
}

}  // namespace

std::string RuntimeVersion::text() const {
  return std::to_string(major) + "." + std::to_string(minor);
}

std::string vc_redist_download_url() {
  return std::string(deployment::vcRedistX64Url);
}

std::optional<RuntimeVersion> pe_linker_version(const std::filesystem::path& file) {
  auto version = pe_header_linker_version(file);
  // Only toolset major 14 is read. Another major, or a header that cannot be read, yields none,
  // and the binary plays no part in the requirement.
  if (!version || version->major != 14) return std::nullopt;
  return RuntimeVersion{14, version->minor};
}

bool is_client_binary_name(std::string_view file_name) {
  const std::string lower = ascii_lower(file_name);
  // The comparison ignores ASCII case, so "CoreRT.DLL" and "Game_MP.EXE" both count.
  return lower == "corert.dll" || lower.ends_with("_mp.exe");
}

std::vector<RuntimeProblem> check_vc_runtime_dlls(const platform::Platform& platform,
                                                  RuntimeVersion required) {
  const auto folder = system_folder(platform);
  // No system folder means nothing to check, and an empty list means no installation is attempted.
  if (!folder) return {};
  std::vector<RuntimeProblem> problems;
  for (const auto name : VC_RUNTIME_DLLS) {
    const auto installed = installed_dll_version(*folder / name);
    // A missing DLL, or one with no readable version, is a problem with no installed version, just
    // like an older one.
    if (!installed || *installed < required) problems.push_back({std::string(name), installed});
  }
  return problems;
}

RequiredRuntime required_vcredist_version(const platform::Platform& platform,
                                          const std::filesystem::path& client_dir) {
  std::optional<RuntimeVersion> found;
  std::error_code ec;
  // A listing error ends the scan quietly with what was found so far. A folder that cannot be
  // listed therefore falls back to the lowest required version.
  for (std::filesystem::directory_iterator it(client_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_client_binary_name(it->path().filename().string())) continue;
    if (auto version = pe_linker_version(it->path()); version && (!found || *version > *found))
      found = version;
  }
  const RuntimeVersion required =
      found && *found > LOWEST_REQUIRED_RUNTIME ? *found : LOWEST_REQUIRED_RUNTIME;
  return {required, check_vc_runtime_dlls(platform, required)};
}

CancellableStatus ensure_vc_runtime(platform::Platform& platform, const std::filesystem::path& client_dir,
                                    const LaunchStatusReporter& reporter, std::stop_token cancel,
                                    const std::string& download_url) {
  const auto required = run_blocking([&] { return required_vcredist_version(platform, client_dir); });
  if (required.problems.empty()) return {};
  // This 0 % is the download's first status, which is why the PercentReporter is created with 0
  // already sent.
  reporter.progress("Скачивание Microsoft Visual C++…", 0);
  auto installer = download_installer(platform, download_url, reporter, cancel);
  // A cancel is reported as Cancelled and not as a failure. Cancellation is possible only here,
  // since the installation below does not look at the token.
  if (!installer && is_cancelled(installer.error())) return cancelled();
  if (!installer) {
    return fail(format_text("Игре нужен свежий Microsoft Visual C++, но скачать его не удалось ({}). {}",
                            {std::get<std::string>(installer.error()), manual_install_hint()}));
  }
  return run_blocking([&] { return install_runtime(platform, required.version, **installer, reporter); });
}

}  // namespace kavesk::launch
