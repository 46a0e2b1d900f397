/*
 * Makes sure at start-up that the web engine runtime loads, and installs it with the player's
 * consent when it does not. ensure_webview2 asks the platform for the runtime. If a browser-folder
 * variable is set, it drops that variable and asks again before prompting. On OK it runs
 * install_runtime, which downloads the bootstrapper, refuses it unless Microsoft signed it, runs
 * it and turns its exit code into a reason the player can read. An install that fails, or that
 * leaves the runtime still unusable, ends with the failure box and StartUp::stop.
 */
#include "update/webview_bootstrap.hpp"

#include "core/text.hpp"
#include "delivery/installer_download.hpp"
#include "delivery/installer_run.hpp"

namespace kavesk::update {

namespace {

// Shown with the information icon; Cancel ends start-up without downloading anything.
constexpr std::string_view PROMPT_TEXT =
    "Для окна лаунчера нужен Microsoft Edge WebView2 — бесплатный компонент Windows от Microsoft. На этом "
    "компьютере он не найден или повреждён.\n\nНажмите «ОК», чтобы установить его. Установка займёт пару "
    "минут.";
// format_text fills the two placeholders in order: first the failure reason, then the loader's
// text from the check before installing.
constexpr std::string_view FAILURE_TEXT =
    "Не удалось установить WebView2.\n\nПричина: {}\nДо установки: {}\n\nЧто сделать:\n1. Нажмите «ОК»: "
    "откроется страница Microsoft. Скачайте там «Evergreen Bootstrapper» и запустите его.\n2. Если пишет, "
    "что "
    "WebView2 уже установлен: Параметры → Приложения → Microsoft Edge WebView2 Runtime → Изменить → "
    "Восстановить.\n3. Запустите лаунчер снова.";
// The only argument the bootstrapper gets.
constexpr std::string_view INSTALLER_ARGUMENT = "/install";

// A refusal is either another signer, which the text names, or a ready text that is returned
// unchanged.
std::string signature_refusal_text(const delivery::SignatureRefusal& refusal) {
  if (const auto* other = std::get_if<delivery::OtherSigner>(&refusal))
    return format_text("установщик подписан не Microsoft ({})", {other->name});
  return std::get<std::string>(refusal);
}

// The reason of a failed installation, none when the runtime came in.
std::optional<std::string> install_runtime(const Webview2Bootstrap& bootstrap) {
  // A download failure already carries the player-facing reason built by
  // download_webview2_bootstrapper.
  auto installer =
      download_webview2_bootstrapper(bootstrap.platform, bootstrap.bootstrapper_url, bootstrap.sleep);
  if (!installer) return installer.error();
  // The first dereference opens the Result, the second the unique_ptr, so the check and the run
  // both get the installer file itself.
  const auto signed_by_microsoft = delivery::check_microsoft_signature(bootstrap.platform, **installer);
  if (!signed_by_microsoft) return signature_refusal_text(signed_by_microsoft.error());
  const auto code =
      delivery::run_installer_and_wait(bootstrap.platform, **installer, {std::string(INSTALLER_ARGUMENT)});
  // A failure to start or await the installer is reported with its own text; a value here is the
  // installer's exit code.
  if (!code) return code.error();
  // The bootstrapper hands over to the runtime's own setup, which settles a moment after it ends.
  bootstrap.sleep(std::chrono::seconds(1), {});
  // Code 0 is success; the caller still checks the runtime again before going on.
  if (*code == 0) return std::nullopt;
  if (*code == platform::EXIT_ELEVATION_DECLINED) return std::string("установка отменена");
  // Any other code is shown through delivery::hex_code.
  return format_text("установщик WebView2 завершился с кодом {}", {delivery::hex_code(*code)});
}

}  // namespace

// The result is inverted: the version itself is dropped, nothing means usable, and the loader's
// error text means unusable.
std::optional<std::string> webview2_runtime_version(platform::Platform& platform) {
  auto version = platform.webview_runtime_version();
  if (version) return std::nullopt;
  return version.error();
}

std::string webview2_bootstrapper_name(const platform::Platform& platform) {
  // The process id makes the file name differ between launcher processes.
  return "KAVESK-WebView2Setup-" + std::to_string(platform.current_process_id()) + ".exe";
}

StartUp ensure_webview2(const Webview2Bootstrap& bootstrap) {
  auto& platform = bootstrap.platform;
  // Kept for the failure text, so the player also sees why the runtime failed before any install.
  const auto before = webview2_runtime_version(platform);
  if (!before) return StartUp::go_on;
  if (platform.env(BROWSER_FOLDER_VARIABLE)) {
    // A browser folder of the player's own that holds no runtime must not hide an installed one.
    if (!platform.remove_env(BROWSER_FOLDER_VARIABLE)) return StartUp::stop;
    if (!webview2_runtime_version(platform)) return StartUp::go_on;
  }
  if (!bootstrap.ask_ok_cancel(std::string(PROMPT_TEXT), MessageIcon::information)) return StartUp::stop;

  auto reason = install_runtime(bootstrap);
  // No reason means the installer reported success, but the runtime must also load before start-up
  // goes on.
  if (!reason) {
    const auto after = webview2_runtime_version(platform);
    if (!after) return StartUp::go_on;
    reason = format_text("после установки WebView2 всё ещё недоступен ({})", {*after});
  }
  // OK on the failure box opens Microsoft's page; the result of opening it is ignored, and
  // start-up stops either way.
  if (bootstrap.ask_ok_cancel(format_text(FAILURE_TEXT, {*reason, *before}), MessageIcon::error)) {
    (void)platform.open_with_desktop(WEBVIEW2_PAGE_URL);
  }
  return StartUp::stop;
}

Result<std::unique_ptr<platform::InstallerFile>> download_webview2_bootstrapper(
    const platform::Platform& platform, const std::string& url, const Sleeper& sleep) {
  delivery::InstallerSource source;
  source.url = url;
  // Retries on failure, and its waits go through the bootstrap's sleeper.
  source.retried = true;
  source.sleep = sleep;
  // The status is not looked at: an error page fails the signature check that follows.
  source.success_status_only = false;
  auto installer =
      delivery::fetch_installer(platform, webview2_bootstrapper_name(platform), source, nullptr, {});
  if (installer) return std::move(*installer);
  // Failing to save the file and failing to download it get different prefixes, so the player can
  // tell the two apart.
  if (installer.error().kind == delivery::InstallerFetchFailure::Kind::file)
    return fail(format_text("не удалось сохранить установщик: {}", {installer.error().text}));
  return fail(format_text("не удалось скачать установщик: {}", {installer.error().text}));
}

}  // namespace kavesk::update
