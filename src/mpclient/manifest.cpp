/*
 * Works out where the signed client manifest and the package can be fetched from, fetches each
 * source's manifest and signature side by side, and accepts a manifest only once its minisign
 * signature over the exact body verifies and its fields and optional file index pass their checks.
 * fetch_client_manifest walks manifest_sources in order through fetch_from and fetch_both, and
 * stops at the first source that verifies. verified_client_manifest checks the signature before
 * any JSON parsing, so the parser only sees signed bytes. Each failed source adds its host and
 * reason to one joined text, and a cancellation ends the walk at once.
 */
#include "mpclient/manifest.hpp"

#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/text.hpp"
#include "delivery/minisign.hpp"
#include "mpclient/extraction.hpp"
#include "net/url.hpp"
#include "platform/platform.hpp"

namespace kavesk::mpclient {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view MANIFEST_URL_VARIABLE = "KAVESK_CLIENT_MANIFEST_URL";
constexpr std::string_view SIGNATURE_URL_VARIABLE = "KAVESK_CLIENT_SIGNATURE_URL";
constexpr std::string_view PACKAGE_URL_VARIABLE = "KAVESK_CLIENT_PACKAGE_URL";

constexpr std::string_view DOWNLOAD_LATEST_PATH = "/client/latest";
constexpr std::string_view DOWNLOAD_VERSIONED_PATH = "/client";
constexpr std::string_view FALLBACK_LATEST_PATH = "/kavorg/mpclient/releases/latest/download";
constexpr std::string_view FALLBACK_VERSIONED_PATH = "/kavorg/mpclient/releases/download";

constexpr std::string_view PACKAGE_NAME = "client.zip";
constexpr std::string_view BAD_SIGNATURE = "Неверная подпись пакета клиента";
constexpr std::string_view BAD_MANIFEST = "Некорректный манифест клиента";

// A variable whose value is not valid UTF-8 counts as unset, so the built-in address is used in
// its place.
std::optional<std::string> env_value(const platform::Platform& platform, std::string_view name) {
  auto value = platform.env(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::string base(std::string_view host, std::string_view path) {
  std::string_view trimmed = host;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  return std::string(trimmed) + std::string(path);
}

ManifestSource latest_source(std::string_view host, std::string_view path) {
  const std::string latest = base(host, path);
  return {latest + "/client.json", latest + "/client.json.sig"};
}

std::string join_failures(const std::vector<std::string>& failures) {
  std::string text;
  for (const auto& failure : failures) {
    if (!text.empty()) text += "; ";
    text += failure;
  }
  return text;
}

// Refuses C0 controls, DEL, C1 controls and the characters Windows forbids in names; '/' is absent
// here because the caller splits on it first.
bool valid_path_character(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  return std::u32string_view(U"\\:*?\"<>|").find(c) == std::u32string_view::npos;
}

// Index paths name files of a Windows client folder: '/'-separated, every component a name Windows
// keeps as written (no trailing dot or blank, no reserved character), so none can climb out.
bool valid_index_path(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    // A leading, trailing or doubled '/' yields an empty component and fails, and "." and ".."
    // fail because they end with a dot.
    if (part.empty() || part.ends_with('.') || part.ends_with(' ')) return false;
    for (const char32_t c : utf8_to_utf16(part)) {
      if (!valid_path_character(c)) return false;
    }
    if (end == path.size()) return true;
    start = end + 1;
  }
}

// A stored entry is copied byte for byte, so its compressed size must equal its size; a deflated
// entry only needs some compressed data.
bool valid_method_size(const IndexedFile& entry) {
  if (entry.method == ZipMethod::deflated) return entry.compressedSize != 0;
  return entry.compressedSize == entry.size;
}

// Build 0, a package name other than exactly "client.zip" and a digest that is not 64 hex
// characters all give the same text.
Status check_manifest_fields(const ClientManifest& manifest) {
  if (manifest.build == 0 || manifest.package != PACKAGE_NAME || !is_sha256_text(manifest.sha256))
    return fail(std::string(BAD_MANIFEST));
  return {};
}

// Both requests of a source at once; the first transport failure ends the source and abandons the
// other request.
struct SourceReplies {
  net::HttpResponse manifest;
  net::HttpResponse signature;
};

// The signature is requested on a second thread while this one requests the manifest, and leaving
// the block joins that thread, so both results are set before they are read. The first failure
// other than cancellation is recorded under the mutex and cancels the shared scope, which stops
// the other request; that recorded text is returned instead of the cancellation it caused.
Cancellable<SourceReplies> fetch_both(const net::HttpClient& client, const ManifestSource& source,
                                      const ManifestFetchOptions& options) {
  CancelScope both{options.cancel};
  std::mutex mutex;
  std::optional<std::string> first_failure;
  const auto get = [&](const std::string& url) {
    auto reply = net::send_with_retry(client, url, both.token(), options.sleep);
    if (!reply && !net::is_cancel(reply.error())) {
      const std::lock_guard lock(mutex);
      if (!first_failure) first_failure = net::error_chain_text(reply.error());
      both.cancel();
    }
    return reply;
  };
  net::HttpResult signature;
  net::HttpResult manifest;
  {
    const std::jthread signature_request([&] { signature = get(source.signature_url); });
    manifest = get(source.manifest_url);
  }
  // An outside stop wins over any failure, so the caller sees Cancelled rather than a transport
  // text.
  if (options.cancel.stop_requested()) return cancelled();
  if (first_failure) return fail(*first_failure);
  if (!manifest || !signature)
    return fail(net::error_chain_text(!manifest ? manifest.error() : signature.error()));
  return SourceReplies{std::move(*manifest), std::move(*signature)};
}

// Any status outside 200–299 refuses the source, redirects included; a 404 gives the unavailable
// text with "404" in it.
Status check_status(long status) {
  if (status < 200 || status > 299)
    return fail(format_text("Сервер обновлений клиента недоступен (HTTP {})", {std::to_string(status)}));
  return {};
}

// The body is read as lossy UTF-8 and trimmed, must be canonical base64, and its decoded bytes
// must be valid UTF-8 before they are parsed as a minisign signature.
Result<delivery::MinisignSignature> read_signature_file(std::string_view body) {
  const std::string text = utf8_lossy(body);
  auto decoded = delivery::decode_base64_canonical(trim_unicode(text));
  if (!decoded) return fail(decoded.error());
  if (auto bad = delivery::utf8_error_text(*decoded)) return fail(*bad);
  return delivery::parse_minisign_signature(*decoded);
}

Cancellable<ClientManifest> fetch_from(const net::HttpClient& client, const ManifestSource& source,
                                       const ManifestFetchOptions& options) {
  auto replies = fetch_both(client, source, options);
  if (!replies) return std::unexpected(std::move(replies.error()));
  // Both statuses are checked before the signature, so a source answering with an error page fails
  // with its HTTP code rather than a bad-signature text.
  if (auto ok = check_status(replies->manifest.status); !ok) return fail(ok.error());
  if (auto ok = check_status(replies->signature.status); !ok) return fail(ok.error());
  return verified_client_manifest(replies->manifest.body, replies->signature.body, options.public_key);
}

}  // namespace

Result<IndexedFile> IndexedFile::read(const json::Json& value) {
  IndexedFile entry;
  std::uint16_t method = 0;
  json::RecordReader reader(value, "IndexedFile",
                            {"path", "size", "sha256", "offset", "compressedSize", "method"});
  reader.required("path", entry.path)
      .required("size", entry.size)
      .required("sha256", entry.sha256)
      .required("offset", entry.offset)
      .required("compressedSize", entry.compressedSize)
      .required("method", method);
  // The method is read as a plain number and only 0 or 8 passes; the check runs only while the
  // reader is still ok, so an earlier missing or mistyped field is left for finish to report.
  if (reader.ok() && method != static_cast<std::uint16_t>(ZipMethod::stored) &&
      method != static_cast<std::uint16_t>(ZipMethod::deflated))
    return fail("Неподдерживаемый метод сжатия ZIP: " + std::to_string(method));
  entry.method = static_cast<ZipMethod>(method);
  return reader.finish(std::move(entry));
}

Result<FileIndex> FileIndex::read(const json::Json& value) {
  FileIndex index;
  json::RecordReader reader(value, "FileIndex", {"packageSize", "files"});
  reader.required("packageSize", index.packageSize).required("files", index.files);
  return reader.finish(std::move(index));
}

Result<ClientManifest> ClientManifest::read(const json::Json& value) {
  ClientManifest manifest;
  json::RecordReader reader(value, "ClientManifest", {"build", "package", "sha256", "fileIndex"});
  reader.required("build", manifest.build)
      .required("package", manifest.package)
      .required("sha256", manifest.sha256)
      .optional("fileIndex", manifest.fileIndex);
  return reader.finish(std::move(manifest));
}

std::vector<ManifestSource> manifest_sources(const platform::Platform& platform, const ClientHosts& hosts) {
  const auto manifest_url = env_value(platform, MANIFEST_URL_VARIABLE);
  const auto signature_url = env_value(platform, SIGNATURE_URL_VARIABLE);
  const ManifestSource download = latest_source(hosts.download_host, DOWNLOAD_LATEST_PATH);
  // With neither variable set, both built-in sources are tried. With either one set there is a
  // single source, and the missing half takes the download host's address.
  if (!manifest_url && !signature_url)
    return {download, latest_source(hosts.code_hosting_fallback, FALLBACK_LATEST_PATH)};
  return {{manifest_url.value_or(download.manifest_url), signature_url.value_or(download.signature_url)}};
}

std::vector<std::string> client_package_urls(const platform::Platform& platform, std::uint64_t build,
                                             const ClientHosts& hosts) {
  // The override yields exactly one address. Otherwise build 42 gives
  // ".../client/client-42/client.zip" on the download host, then the same tail under the
  // fallback's release path.
  if (auto only = env_value(platform, PACKAGE_URL_VARIABLE)) return {*only};
  const std::string tail = "/client-" + std::to_string(build) + "/" + std::string(PACKAGE_NAME);
  return {base(hosts.download_host, DOWNLOAD_VERSIONED_PATH) + tail,
          base(hosts.code_hosting_fallback, FALLBACK_VERSIONED_PATH) + tail};
}

std::string url_host_for_message(std::string_view url) {
  auto host = net::url_host(url);
  return host && !host->empty() ? *host : std::string(url);
}

std::uint64_t unpacked_size(const FileIndex& index) {
  std::uint64_t total = 0;
  for (const auto& file : index.files)
    total = file.size > UINT64_MAX - total ? UINT64_MAX : total + file.size;
  return total;
}

Status validate_file_index(const FileIndex& index) {
  if (index.files.size() > MAX_PACKAGE_ENTRIES) return fail("Пакет клиента содержит слишком много файлов");
  std::uint64_t next_free = 0;
  std::set<std::string> seen;
  for (const auto& entry : index.files) {
    // Entries must come in ascending, non-overlapping order inside packageSize, with the overflow
    // test placed before the addition. After an entry at offset 100 with compressed size 50,
    // next_free is 150, so a following entry at 120 fails.
    const bool fits = entry.offset >= next_free && entry.compressedSize <= UINT64_MAX - entry.offset &&
                      entry.offset + entry.compressedSize <= index.packageSize;
    if (!fits || !is_sha256_text(entry.sha256) || !valid_index_path(entry.path) ||
        !seen.insert(ascii_lower(entry.path)).second || !valid_method_size(entry))
      return fail(format_text("Некорректная запись манифеста: {}", {entry.path}));
    next_free = entry.offset + entry.compressedSize;
  }
  // Required names are also looked up lowercased, so a differently cased "KAVESK_MP.exe" still
  // counts.
  for (const auto required : REQUIRED_CLIENT_FILES) {
    if (!seen.contains(ascii_lower(required)))
      return fail(format_text("В пакете клиента отсутствует {}", {required}));
  }
  return {};
}

Result<ClientManifest> verified_client_manifest(std::string_view manifest_body,
                                                std::string_view signature_file,
                                                std::string_view public_key) {
  auto signature = read_signature_file(signature_file);
  if (!signature) return fail(signature.error());
  const auto key = delivery::parse_minisign_public_key(public_key);
  // A public key that fails to parse gives the same bad-signature text as a signature that does
  // not verify.
  if (!key || !delivery::minisign_verify(*key, *signature, manifest_body))
    return fail(std::string(BAD_SIGNATURE));
  auto parsed = json::parse_strict(manifest_body);
  if (!parsed) return fail(parsed.error());
  auto manifest = json::read<ClientManifest>(*parsed);
  if (!manifest) return fail(manifest.error());
  if (auto ok = check_manifest_fields(*manifest); !ok) return fail(ok.error());
  if (manifest->fileIndex) {
    if (auto ok = validate_file_index(*manifest->fileIndex); !ok) return fail(ok.error());
  }
  return manifest;
}

Cancellable<ClientManifest> fetch_client_manifest(const platform::Platform& platform,
                                                  const ManifestFetchOptions& options) {
  // The caller's time-outs are replaced: each source gets 10 s to connect and 20 s in all.
  net::HttpClientOptions http = options.http;
  http.connect_timeout = 10s;
  http.read_timeout = 0ms;
  http.total_timeout = 20s;
  const net::HttpClient client(http);
  std::vector<std::string> failures;
  for (const auto& source : manifest_sources(platform, options.hosts)) {
    auto manifest = fetch_from(client, source, options);
    if (manifest) return manifest;
    // A cancellation ends the loop at once instead of trying the next source; any other failure
    // here carries a text.
    if (options.cancel.stop_requested() || is_cancelled(manifest.error())) return cancelled();
    failures.push_back(url_host_for_message(source.manifest_url) + ": " +
                       std::get<std::string>(manifest.error()));
  }
  // When every source fails, the text lists each one as host, colon and reason, joined by "; ".
  return fail(join_failures(failures));
}

}  // namespace kavesk::mpclient
