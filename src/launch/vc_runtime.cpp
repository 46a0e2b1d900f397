#include "launch/vc_runtime.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "core/tasks.hpp"

#include "core/io_error.hpp"
#include "core/text.hpp"
#include "deployment.hpp"
#include "launch/pe_file.hpp"
#include "net/http.hpp"

namespace kavesk::launch {
namespace {

constexpr std::string_view MANUAL_INSTALL_PAGE =
    "https://learn.microsoft.com/cpp/windows/latest-supported-vc-redist";
constexpr std::string_view MICROSOFT_SIGNER = "Microsoft Corporation";
constexpr std::uint32_t EXIT_ALREADY_INSTALLED = 1638;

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
  return RuntimeVersion{static_cast<std::uint16_t>(version->ms >> 16),
                        static_cast<std::uint16_t>(version->ms & 0xFFFF)};
}

std::filesystem::path installer_path(const platform::Platform& platform) {
  return platform.temp_dir() / ("KAVESK-vc_redist-" + std::to_string(::getpid()) + ".exe");
}

struct InstallerFile {
  std::filesystem::path path;
  ~InstallerFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

// The installer, downloaded whole into memory and then written at once.
Result<std::optional<std::string>> download_installer(const std::string& url,
                                                      const LaunchStatusReporter& reporter,
                                                      std::stop_token cancel) {
  auto client = net::build_http_client();
  if (!client) return fail(client.error());
  std::string body;
  std::optional<std::uint64_t> length;
  std::optional<std::uint8_t> last_percent = 0;
  net::HttpRequest request;
  request.url = url;
  request.cancel = cancel;
  request.on_head = [&](long, const net::Headers& headers) {
    for (const auto& [name, value] : headers) {
      if (iequals_ascii(name, "content-length")) {
        try {
          length = std::stoull(value);
        } catch (...) {
          length.reset();
        }
      }
    }
    body.clear();
    return true;
  };
  request.on_body = [&](long status, std::string_view chunk) {
    if (status < 200 || status > 299) return true;
    body.append(chunk);
    if (length && *length > 0) {
      const auto percent =
          static_cast<std::uint8_t>(std::min<std::uint64_t>(100, body.size() * 100 / *length));
      if (percent != last_percent) {
        last_percent = percent;
        reporter.progress(format_text("Скачивание Microsoft Visual C++: {}%", {std::to_string(percent)}),
                          percent);
      }
    }
    return true;
  };
  auto response = net::send_with_retry(*client, request);
  if (cancel.stop_requested()) return std::optional<std::string>{};
  if (!response) return fail(net::error_chain_text(response.error()));
  if (response->status < 200 || response->status > 299) {
    return fail(format_text("HTTP status {}", {std::to_string(response->status)}));
  }
  return std::optional<std::string>(std::move(body));
}

Status write_installer(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (out) out.close();
  if (!out) return fail(format_text("не удалось сохранить установщик: {}", {io_error_text(last_os_error())}));
  return {};
}

std::string remaining_problem_text(std::uint32_t exit_code, RuntimeVersion required) {
  switch (exit_code) {
    case 1223:
    case 1602:
      return format_text(
          "Без Microsoft Visual C++ {} или новее игра закроется при запуске. Нажмите «Играть» ещё раз и "
          "разрешите установку.",
          {required.text()});
    case 1618:
      return "Сейчас идёт другая установка Windows. Дождитесь её окончания и нажмите «Играть» ещё раз.";
    case 3010:
      return "Microsoft Visual C++ обновлён, но часть файлов заменится только после перезагрузки. "
             "Перезагрузите компьютер и запустите игру снова.";
    default:
      return format_text("Не удалось обновить Microsoft Visual C++ (код {}). {}",
                         {std::to_string(exit_code), manual_install_hint()});
  }
}

Result<std::uint32_t> run_installer(const InstallerSteps& steps, const std::filesystem::path& installer,
                                    std::string_view mode) {
  if (!steps.run_installer_and_wait) return fail("установщик недоступен");
  auto code = steps.run_installer_and_wait(installer, std::string(mode) + " /passive /norestart");
  if (!code)
    return fail(format_text("Не удалось запустить установщик Microsoft Visual C++: {}", {code.error()}));
  return code;
}

Result<RuntimeReady> install_runtime(const platform::Platform& platform, RuntimeVersion required,
                                     const std::filesystem::path& installer,
                                     const LaunchStatusReporter& reporter, const InstallerSteps& steps) {
  auto signer = steps.verify_microsoft_signature ? steps.verify_microsoft_signature(installer)
                                                 : Result<std::string>(fail("проверка подписи недоступна"));
  if (!signer) {
    return fail(format_text("Скачанный установщик Visual C++ не прошёл проверку: {}. {}",
                            {signer.error(), manual_install_hint()}));
  }
  if (*signer != MICROSOFT_SIGNER) {
    return fail(format_text("Скачанный установщик Visual C++ подписан не Microsoft ({}). {}",
                            {*signer, manual_install_hint()}));
  }
  reporter.message("Установка Microsoft Visual C++… Разрешите изменения, если Windows спросит.");
  auto code = run_installer(steps, installer, "/install");
  if (!code) return fail(code.error());
  if (check_vc_runtime_dlls(platform, required).empty()) return RuntimeReady::ready;
  std::uint32_t last_code = *code;
  if (last_code == EXIT_ALREADY_INSTALLED) {
    reporter.message("Восстановление Microsoft Visual C++…");
    auto repaired = run_installer(steps, installer, "/repair");
    if (!repaired) return fail(repaired.error());
    last_code = *repaired;
    if (check_vc_runtime_dlls(platform, required).empty()) return RuntimeReady::ready;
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
  if (!version || version->major != 14) return std::nullopt;
  return RuntimeVersion{14, version->minor};
}

bool is_client_binary_name(std::string_view file_name) {
  const std::string lower = ascii_lower(file_name);
  return lower == "corert.dll" || lower.ends_with("_mp.exe");
}

std::vector<RuntimeProblem> check_vc_runtime_dlls(const platform::Platform& platform,
                                                  RuntimeVersion required) {
  const auto folder = system_folder(platform);
  if (!folder) return {};
  std::vector<RuntimeProblem> problems;
  for (const auto name : VC_RUNTIME_DLLS) {
    const auto installed = installed_dll_version(*folder / name);
    if (!installed || *installed < required) problems.push_back({std::string(name), installed});
  }
  return problems;
}

RequiredRuntime required_vcredist_version(const platform::Platform& platform,
                                          const std::filesystem::path& client_dir) {
  std::optional<RuntimeVersion> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(client_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_client_binary_name(it->path().filename().string())) continue;
    if (auto version = pe_linker_version(it->path()); version && (!found || *version > *found))
      found = version;
  }
  const RuntimeVersion required =
      found && *found > LOWEST_REQUIRED_RUNTIME ? *found : LOWEST_REQUIRED_RUNTIME;
  return {required, check_vc_runtime_dlls(platform, required)};
}

Result<RuntimeReady> ensure_vc_runtime(const platform::Platform& platform,
                                       const std::filesystem::path& client_dir,
                                       const LaunchStatusReporter& reporter, std::stop_token cancel,
                                       const InstallerSteps& steps) {
  const auto required = run_blocking([&] { return required_vcredist_version(platform, client_dir); });
  if (required.problems.empty()) return RuntimeReady::ready;
  reporter.progress("Скачивание Microsoft Visual C++…", 0);
  const InstallerFile installer{installer_path(platform)};
  auto body = download_installer(steps.download_url, reporter, cancel);
  if (!body) {
    return fail(format_text("Игре нужен свежий Microsoft Visual C++, но скачать его не удалось ({}). {}",
                            {body.error(), manual_install_hint()}));
  }
  if (!*body) return RuntimeReady::cancelled;
  if (auto written = write_installer(installer.path, **body); !written) {
    return fail(format_text("Игре нужен свежий Microsoft Visual C++, но скачать его не удалось ({}). {}",
                            {written.error(), manual_install_hint()}));
  }
  return run_blocking(
      [&] { return install_runtime(platform, required.version, installer.path, reporter, steps); });
}

}  // namespace kavesk::launch
