/*
 * Checks update feeds for a different launcher version, downloads and verifies the signed
 * installer, and starts it once nothing blocks a restart. run_launcher_update loops: it waits
 * until a restart is allowed, runs one attempt over the configured endpoints, then sleeps
 * UPDATE_INTERVAL. An attempt asks the endpoints in order, and the first one offering a release
 * goes on to install_found_update. That step holds the launcher update gate, emits progress events
 * and verifies the signature twice, the second time just before the installer starts. Failures
 * move on to the next endpoint, and only the last error is reported.
 */
#include "update/self_update.hpp"

#include <algorithm>
#include <charconv>
#include <memory>

#include <nlohmann/json.hpp>

#include "clientenv/processes.hpp"
#include "core/progress.hpp"
#include "core/tasks.hpp"
#include "core/text.hpp"
#include "delivery/minisign.hpp"
#include "net/url.hpp"

namespace kavesk::update {

using nlohmann::json;

namespace {

constexpr std::string_view NO_ENDPOINTS = "Не заданы адреса обновлений";
constexpr std::string_view BAD_ENDPOINT = "Некорректный адрес обновлений";

// --- versions

bool is_identifier_char(char c) {
  // Identifiers allow only ASCII letters, digits and hyphen.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Dot-separated identifiers; a numeric one may not start with 0 where that applies.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
  // Parts are split on dots. "1..2" fails on the empty part, and "01" fails when the numeric rule
  // applies, while "0" and "0a" pass.
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const auto end = std::min(text.find('.', start), text.size());
    const auto part = text.substr(start, end - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return false;
    if (numeric_without_leading_zero && is_numeric(part) && part.size() > 1 && part[0] == '0') return false;
    if (end == text.size()) return true;
    start = end + 1;
  }
}

std::optional<std::uint64_t> version_number(std::string_view text) {
  // A leading zero is refused except for "0" itself. from_chars then catches values past uint64,
  // such as 20-digit numbers.
  if (!is_numeric(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// --- URLs

// The installer keeps the name the feed gives it, since the system picks how to run it by its
// extension; a name that says nothing becomes a plain program name.
std::string installer_file_name(const std::string& address) {
  std::string name;
  // Keeps the last segment of the decoded path. With no slash, find_last_of gives npos, and npos +
  // 1 wraps to 0, so the whole path is kept.
  if (const auto path = net::decoded_url_path(address)) name = path->substr(path->find_last_of('/') + 1);
  const std::string lower = ascii_lower(name);
  // Names with a backslash or colon, bare ".exe" or ".msi", or any other extension fall back; for
  // example "…/Setup.MSI" stays "Setup.MSI" and "…/latest" becomes KAVESK-setup.exe.
  const bool usable = name.find_first_of("\\:") == std::string::npos && lower != ".exe" && lower != ".msi" &&
                      (lower.ends_with(".exe") || lower.ends_with(".msi"));
  return usable ? name : "KAVESK-setup.exe";
}

std::vector<std::string> installer_arguments(std::string_view install_mode, std::string_view installer_name) {
  // The extension check is case-insensitive. Modes other than passive and quiet pass no arguments.
  const bool msi = ascii_lower(installer_name).ends_with(".msi");
  if (install_mode == "passive") return {msi ? "/passive" : "/P"};
  if (install_mode == "quiet") return {msi ? "/quiet" : "/S"};
  return {};
}

// --- the feed

std::optional<std::string> text_field(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string field_not_set(std::string_view field) {
  return "the `" + std::string(field) + "` field was not set on the updater response";
}

Result<FeedRelease> release_entry(const json& feed, std::string version, std::string_view platform_key) {
  const json* entry = &feed;
  // Without a platforms object, the feed's top level is itself the entry. With one, the platform
  // key must name an object inside it.
  if (const auto platforms = feed.find("platforms"); platforms != feed.end() && platforms->is_object()) {
    const auto found = platforms->find(std::string(platform_key));
    if (found == platforms->end() || !found->is_object())
      return fail("the platform `" + std::string(platform_key) +
                  "` was not found on the response `platforms` object");
    entry = &*found;
  }
  auto url = text_field(*entry, "url");
  if (!url) return fail(field_not_set("url"));
  auto signature = text_field(*entry, "signature");
  if (!signature) return fail(field_not_set("signature"));
  return FeedRelease{std::move(version), std::move(*url), std::move(*signature)};
}

bool success_status(long status) {
  return status >= 200 && status <= 299;
}

Result<std::optional<FeedRelease>> ask_feed(const std::string& endpoint, const SemanticVersion& current,
                                            std::chrono::milliseconds deadline, std::stop_token stop) {
  // Starts from the updater's connect and read timeouts and adds this call's total deadline.
  auto options = updater_http_timeouts({});
  options.total_timeout = deadline;
  const net::HttpClient client(options);
  net::HttpRequest request;
  request.url = endpoint;
  request.headers = {{"Accept", "application/json"}};
  request.cancel = stop;
  request.max_body = FEED_SIZE_LIMIT;
  // The code-hosting fallback answers with a redirect to its file host; the feed's address of the
  // installer is checked by its signature, not by where the feed came from.
  request.redirects = net::Redirects::any_host;
  auto response = client.send(request);
  if (!response) return fail(net::error_chain_text(response.error()));
  // The feed's way of saying that nothing newer exists.
  if (response->status == 204) return std::optional<FeedRelease>{};
  if (!success_status(response->status))
    return fail("Update feed request failed with status: " + std::to_string(response->status));
  // Parsing uses read_update_feed's default platform key.
  return read_update_feed(response->body, current);
}

// --- the installer

// Streams the installer into its own file; the failure is the text the endpoint loop carries on
// with.
Cancellable<std::unique_ptr<platform::InstallerFile>> download_installer(const UpdateContext& context,
                                                                         const SelfUpdateSettings& settings,
                                                                         const FeedRelease& release,
                                                                         std::stop_token stop) {
  delivery::InstallerSource source;
  source.url = release.url;
  source.size_limit = settings.installer_size_limit;
  source.headers = {{"Accept", "application/octet-stream"}};
  source.client = updater_http_timeouts({});
  source.client.total_timeout = settings.installer_deadline;
  // context is captured by reference; the reporter lives only for this call.
  PercentReporter progress(
      [&context](std::uint8_t percent) { context.events.emit(events::update_progress, percent); });
  auto installer =
      delivery::fetch_installer(context.platform, installer_file_name(release.url), source, &progress, stop);
  if (installer) return std::move(*installer);
  return failure_from(installer.error(), [](const delivery::InstallerFetchFailure& failure) {
    // Only a status failure gets a new text, carrying the HTTP code; every other failure keeps its
    // own text.
    if (failure.kind == delivery::InstallerFetchFailure::Kind::status)
      return "Download request failed with status: " + std::to_string(failure.status);
    return failure.text;
  });
}

// The checked bytes are those of the open file that is then started.
Status verify_installer(const SelfUpdateSettings& settings, const FeedRelease& release,
                        const platform::InstallerFile& installer) {
  // Reads the bytes back from the open file and checks them against the feed's signature with the
  // configured key.
  const auto bytes = installer.contents();
  if (!bytes) return fail("failed to read the installer back: " + bytes.error());
  return verify_update_signature(settings.pubkey, release.signature, *bytes);
}

enum class AttemptEnd { done, exiting, stopped };

// A found update ends with the installer running, with a failure the endpoint loop goes on from,
// or with the attempt over.
struct FoundUpdateEnd {
  std::optional<AttemptEnd> end;
  std::string error;
};

FoundUpdateEnd install_found_update(const UpdateContext& context, const SelfUpdateSettings& settings,
                                    const FeedRelease& release, std::stop_token stop) {
  // An empty permit is taken as a stop. Otherwise the gate stays held until return, or until the
  // reset on a failed start.
  auto permit = context.launcher_update_gate.acquire(stop);
  if (!permit) return {AttemptEnd::stopped, {}};
  context.events.emit(events::update_available, json{{"version", release.version}});
  auto installer = download_installer(context, settings, release, stop);
  // stop is checked first, so a stop that arrives after a finished download also ends the attempt
  // without an error event.
  if (stop.stop_requested() || (!installer && is_cancelled(installer.error())))
    return {AttemptEnd::stopped, {}};
  // Any other download failure is text; the endpoint loop carries on to the next endpoint with it.
  if (!installer) return {std::nullopt, std::get<std::string>(installer.error())};
  if (auto verified = verify_installer(settings, release, **installer); !verified)
    return {std::nullopt, verified.error()};

  // After the download, waits until no client install, game download or running game blocks the
  // restart before announcing update_ready.
  if (!wait_until_restart_allowed(context, settings.sleep, stop)) return {AttemptEnd::stopped, {}};
  context.events.emit(events::update_ready, json{{"version", release.version}});
  // A stop during the delay ends the attempt before anything starts.
  if (!settings.sleep(READY_TO_INSTALL_DELAY, stop)) return {AttemptEnd::stopped, {}};
  auto installed = [&]() -> Result<platform::LauncherInstall> {
    // The bytes are checked again right before start_launcher_installer, over the same open file
    // it starts.
    if (auto verified = verify_installer(settings, release, **installer); !verified)
      return fail(verified.error());
    return context.platform.start_launcher_installer(
        **installer, installer_arguments(settings.install_mode, (*installer)->name()));
  }();
  // A failed start reports update_error and ends the attempt as done instead of trying the next
  // endpoint. The permit is released before the event.
  if (!installed) {
    permit.reset();
    context.events.emit(events::update_error, installed.error());
    return {AttemptEnd::done, {}};
  }
  if (*installed == platform::LauncherInstall::needs_launcher_gone) {
    // The installer replaces the launcher's files; the launcher must be gone for that.
    context.end_launcher();
  } else {
    // The new files are in place; only a new run of the launcher uses them.
    context.restart_launcher();
  }
  return {AttemptEnd::exiting, {}};
}

AttemptEnd run_update_attempt(const UpdateContext& context, const SelfUpdateSettings& settings,
                              const SemanticVersion& current, std::stop_token stop) {
  // Starts as NO_ENDPOINTS, so an empty list reports that. Each failing endpoint overwrites it: a
  // bad URL followed by a 500 reports the status text.
  std::string last_error(NO_ENDPOINTS);
  for (const auto& endpoint : settings.endpoints) {
    if (!net::url_parts(endpoint)) {
      last_error = BAD_ENDPOINT;
      continue;
    }
    auto release = ask_feed(endpoint, current, settings.feed_deadline, stop);
    if (stop.stop_requested()) return AttemptEnd::stopped;
    if (!release) {
      last_error = release.error();
      continue;
    }
    // An empty optional means nothing new is offered; no error event is sent and later endpoints
    // are not asked.
    if (!*release) return AttemptEnd::done;
    auto found = install_found_update(context, settings, **release, stop);
    // done, exiting and stopped all end the attempt; only a failure carrying text moves on to the
    // next endpoint.
    if (found.end) return *found.end;
    last_error = found.error;
  }
  context.events.emit(events::update_error, last_error);
  return AttemptEnd::done;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  // Build metadata after '+' is split off first, then the pre-release after the first '-'. So
  // "1.2.3-rc.1+b-7" gives build "b-7" and pre-release "rc.1".
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const auto minus = text.find('-'); minus != std::string_view::npos) {
    v.pre_release = std::string(text.substr(minus + 1));
    if (!valid_identifiers(v.pre_release, true)) return std::nullopt;
    text = text.substr(0, minus);
  }
  const auto first = text.find('.');
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto major = version_number(text.substr(0, first));
  const auto minor = version_number(text.substr(first + 1, second - first - 1));
  const auto patch = version_number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

bool allow_any_version_change(const SemanticVersion& current, const SemanticVersion& offered) {
  // Any different version, an older one included, counts as an update; only an equal one means
  // nothing to do.
  return current != offered;
}

Result<std::optional<FeedRelease>> read_update_feed(std::string_view body, const SemanticVersion& current,
                                                    std::string_view platform_key) {
  json feed;
  try {
    feed = json::parse(body);
  } catch (const json::exception& e) {
    // json::parse throws on malformed text, and the exception's message becomes the error.
    return fail(e.what());
  }
  if (!feed.is_object()) return fail("the updater response is not a JSON object");
  auto version = text_field(feed, "version");
  // name is read when version is missing or not a string.
  if (!version) version = text_field(feed, "name");
  if (!version) return fail(field_not_set("version"));
  const auto offered = parse_semantic_version(*version);
  if (!offered) return fail("the updater response's version `" + *version + "` is not a semantic version");
  if (!allow_any_version_change(current, *offered)) return std::optional<FeedRelease>{};
  auto release = release_entry(feed, *version, platform_key);
  if (!release) return fail(release.error());
  return std::optional<FeedRelease>(std::move(*release));
}

net::HttpClientOptions updater_http_timeouts(net::HttpClientOptions options) {
  options.connect_timeout = std::chrono::seconds(10);
  options.read_timeout = std::chrono::seconds(30);
  // total_timeout is cleared, so each caller sets its own, as ask_feed and download_installer do.
  options.total_timeout.reset();
  return options;
}

Status verify_update_signature(std::string_view pubkey, std::string_view signature, std::string_view bytes) {
  // The key file's second line is the key itself; the first is an untrusted comment.
  std::optional<delivery::MinisignPublicKey> key;
  // The key text is base64 of a whole key file. A failed decode or a missing newline leaves key
  // empty and gives the key error.
  if (const auto file = delivery::decode_base64_canonical(trim_ascii(pubkey))) {
    const auto line_start = file->find('\n');
    if (line_start != std::string::npos) {
      const auto rest = std::string_view(*file).substr(line_start + 1);
      key = delivery::parse_minisign_public_key(trim_ascii(rest.substr(0, rest.find('\n'))));
    }
  }
  if (!key) return fail("the launcher-update public key is not valid");
  // Feeds carry the signature file base64-encoded; its plain text is taken as well.
  auto parsed = delivery::parse_minisign_signature(signature);
  // The plain text is tried first. Decoding is used only when that fails, and a failed decode
  // keeps the plain parse's error.
  if (const auto decoded = delivery::decode_base64_canonical(trim_ascii(signature)); decoded && !parsed)
    parsed = delivery::parse_minisign_signature(*decoded);
  if (!parsed) return fail("the installer's signature could not be read: " + parsed.error());
  if (!delivery::minisign_verify(*key, *parsed, bytes)) return fail("the installer's signature is not valid");
  return {};
}

bool update_restart_blocked(const UpdateContext& context) {
  // The checks run in order and stop at the first block. An unset game_download_active is skipped.
  if (!context.client_install_gate.try_acquire()) return true;
  if (context.game_download_active && context.game_download_active()) return true;
  return clientenv::game_running(context.platform);
}

bool wait_until_restart_allowed(const UpdateContext& context, const Sleeper& sleep, std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Each check runs through run_blocking. Between checks the loop sleeps RESTART_PROBE_INTERVAL,
    // and a sleep cut short by stop gives false.
    if (!run_blocking([&] { return update_restart_blocked(context); })) return true;
    if (!sleep(RESTART_PROBE_INTERVAL, stop)) return false;
  }
  return false;
}

void run_launcher_update(const UpdateContext& context, const SelfUpdateSettings& settings,
                         std::stop_token stop) {
  // An unparseable current version makes every attempt an immediate done, so the loop only waits
  // and sleeps.
  const auto current = parse_semantic_version(settings.current_version);
  while (wait_until_restart_allowed(context, settings.sleep, stop)) {
    const AttemptEnd end = current ? run_update_attempt(context, settings, *current, stop) : AttemptEnd::done;
    // exiting and stopped both end the loop for good; only done goes on to the next interval.
    if (end != AttemptEnd::done) return;
    if (!settings.sleep(UPDATE_INTERVAL, stop)) return;
  }
}

}  // namespace kavesk::update
