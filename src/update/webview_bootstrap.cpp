#include "update/webview_bootstrap.hpp"

#include <cstdio>
#include <sstream>

#include "core/text.hpp"
#include "mpclient/output_file.hpp"
#include "net/http.hpp"

namespace kavesk::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PROMPT_TEXT =
    "Для окна лаунчера нужен Microsoft Edge WebView2 — бесплатный компонент Windows от Microsoft. На этом "
    "компьютере он не найден или повреждён.\n\nНажмите «ОК», чтобы установить его. Установка займёт пару "
    "минут.";
constexpr std::string_view FAILURE_TEXT =
    "Не удалось установить WebView2.\n\nПричина: {}\nДо установки: {}\n\nЧто сделать:\n1. Нажмите «ОК»: "
    "откроется страница Microsoft. Скачайте там «Evergreen Bootstrapper» и запустите его.\n2. Если пишет, "
    "что "
    "WebView2 уже установлен: Параметры → Приложения → Microsoft Edge WebView2 Runtime → Изменить → "
    "Восстановить.\n3. Запустите лаунчер снова.";
constexpr std::string_view INSTALLER_ARGUMENTS = "/install";

std::vector<std::string> split_arguments(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream words{std::string(text)};
  for (std::string word; words >> word;) out.push_back(word);
  return out;
}

// The reason of a failed installation, none when the runtime came in.
std::optional<std::string> install_runtime(const Webview2Bootstrap& bootstrap, const fs::path& target) {
  if (auto downloaded = download_webview2_bootstrapper(bootstrap.bootstrapper_url, target, bootstrap.sleep);
      !downloaded) {
    return downloaded.error();
  }
  const auto signer = verify_microsoft_signature(bootstrap.platform, target);
  if (!signer) return signer.error();
  if (*signer != MICROSOFT_SIGNER) return format_text("установщик подписан не Microsoft ({})", {*signer});
  const auto code = run_installer_and_wait(bootstrap.platform, target, INSTALLER_ARGUMENTS);
  if (!code) return code.error();
  // The bootstrapper hands over to the runtime's own setup, which settles a moment after it ends.
  bootstrap.sleep(std::chrono::seconds(1), {});
  if (*code == 0) return std::nullopt;
  if (*code == platform::EXIT_ELEVATION_DECLINED) return std::string("установка отменена");
  return format_text("установщик WebView2 завершился с кодом {}", {hex_code(*code)});
}

}  // namespace

Status write_whole_file(const fs::path& path, std::string_view bytes) {
  auto file = mpclient::OutputFile::create(path);
  if (!file) return fail(file.error());
  if (auto written = file->write(bytes); !written) return written;
  return file->close();
}

std::string hex_code(std::uint32_t code) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

std::optional<std::string> webview2_runtime_version(platform::Platform& platform) {
  auto version = platform.webview_runtime_version();
  if (version) return std::nullopt;
  return version.error();
}

fs::path webview2_bootstrapper_path(const platform::Platform& platform) {
  return platform.temp_dir() /
         ("KAVESK-WebView2Setup-" + std::to_string(platform.current_process_id()) + ".exe");
}

StartUp ensure_webview2(const Webview2Bootstrap& bootstrap) {
  auto& platform = bootstrap.platform;
  const auto before = webview2_runtime_version(platform);
  if (!before) return StartUp::go_on;
  if (platform.env(BROWSER_FOLDER_VARIABLE)) {
    // A browser folder of the player's own that holds no runtime must not hide an installed one.
    if (!platform.remove_env(BROWSER_FOLDER_VARIABLE)) return StartUp::stop;
    if (!webview2_runtime_version(platform)) return StartUp::go_on;
  }
  if (!bootstrap.ask_ok_cancel(std::string(PROMPT_TEXT), MessageIcon::information)) return StartUp::stop;

  const auto target = webview2_bootstrapper_path(platform);
  auto reason = install_runtime(bootstrap, target);
  std::error_code ignored;
  fs::remove(target, ignored);
  if (!reason) {
    const auto after = webview2_runtime_version(platform);
    if (!after) return StartUp::go_on;
    reason = format_text("после установки WebView2 всё ещё недоступен ({})", {*after});
  }
  if (bootstrap.ask_ok_cancel(format_text(FAILURE_TEXT, {*reason, *before}), MessageIcon::error)) {
    (void)platform.open_with_desktop(WEBVIEW2_PAGE_URL);
  }
  return StartUp::stop;
}

Status download_webview2_bootstrapper(const std::string& url, const fs::path& target, const Sleeper& sleep) {
  auto client = net::build_http_client();
  if (!client) return fail(client.error());
  // The status is not looked at: an error page fails the signature check that follows.
  auto response = net::send_with_retry(*client, url, {}, sleep);
  if (!response)
    return fail(format_text("не удалось скачать установщик: {}", {net::error_chain_text(response.error())}));
  if (auto saved = write_whole_file(target, response->body); !saved)
    return fail(format_text("не удалось сохранить установщик: {}", {saved.error()}));
  return {};
}

Result<std::string> verify_microsoft_signature(platform::Platform& platform, const fs::path& file) {
  auto signer = platform.authenticode_signer(file);
  if (signer) return *signer;
  if (const auto code = signer.error().code)
    return fail(format_text("подпись установщика недействительна ({})", {hex_code(*code)}));
  return fail("не удалось прочитать подпись установщика");
}

Result<std::uint32_t> run_installer_and_wait(platform::Platform& platform, const fs::path& file,
                                             std::string_view arguments) {
  auto run = platform.run_and_wait(file, split_arguments(arguments));
  if (!run) return fail(format_text("не удалось запустить установщик: {}", {run.error()}));
  if (!*run) return fail("установщик не запустился");
  return **run;
}

}  // namespace kavesk::update
