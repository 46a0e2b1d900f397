#pragma once
// The signed client manifest: which client build is current, the SHA-256 of its package archive and,
// optionally, an index of the archive's files for fetching single files by byte range.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "deployment.hpp"
#include "net/http.hpp"

namespace kavesk::platform {
class Platform;
}

namespace kavesk::mpclient {

// ZIP compression methods a package entry may use.
enum class ZipMethod : std::uint16_t { stored = 0, deflated = 8 };

struct IndexedFile {
  std::string path;  // relative to the client folder, '/' between components
  std::uint64_t size = 0;
  std::string sha256;
  std::uint64_t offset = 0;  // where the entry's compressed data begins in the archive
  std::uint64_t compressedSize = 0;
  ZipMethod method = ZipMethod::stored;

  static Result<IndexedFile> read(const json::Json& value);
};

struct FileIndex {
  std::uint64_t packageSize = 0;
  std::vector<IndexedFile> files;  // ascending offsets

  static Result<FileIndex> read(const json::Json& value);
};

struct ClientManifest {
  std::uint64_t build = 0;
  std::string package;
  std::string sha256;
  std::optional<FileIndex> fileIndex;

  static Result<ClientManifest> read(const json::Json& value);
};

// The bases the built-in sources and the package addresses are made of: the deployment's hosts.
struct ClientHosts {
  std::string download_host{deployment::downloadHost};
  std::string code_hosting_fallback{deployment::codeHostingFallback};
};

// One place to fetch the manifest from.
struct ManifestSource {
  std::string manifest_url;
  std::string signature_url;
};

// The sources to try in order: the environment's single source when it names one, else the download
// host and then the code-hosting fallback.
std::vector<ManifestSource> manifest_sources(const platform::Platform& platform,
                                             const ClientHosts& hosts = {});

// The package archive addresses for a build, in the order to try; never empty.
std::vector<std::string> client_package_urls(const platform::Platform& platform, std::uint64_t build,
                                             const ClientHosts& hosts = {});

// The URL's host for a failure text, or the text itself when it is no URL with a host.
std::string url_host_for_message(std::string_view url);

// Entry count, ranges, digests, paths and methods of an index, and that the client's required files
// are in it.
Status validate_file_index(const FileIndex& index);

// The bytes the index's files hold in all (at most the largest 64-bit number).
std::uint64_t unpacked_size(const FileIndex& index);

// Checks a manifest body against its signature file and reads it. The key is a minisign public key
// in its base64 form; an empty or malformed key verifies nothing.
Result<ClientManifest> verified_client_manifest(std::string_view manifest_body,
                                                std::string_view signature_file, std::string_view public_key);

struct ManifestFetchOptions {
  std::string public_key{deployment::clientManifestPublicKey};
  ClientHosts hosts;
  Sleeper sleep = sleep_for;
  // Ends the requests and their waits; the fetch then ends as Cancelled.
  std::stop_token cancel;
  // The manifest client's connection settings (tests add their own CA); the time-outs are fixed.
  net::HttpClientOptions http;
};

// Fetches the manifest and its signature from each source in turn until one verifies and reads.
Cancellable<ClientManifest> fetch_client_manifest(const platform::Platform& platform,
                                                  const ManifestFetchOptions& options = {});

}  // namespace kavesk::mpclient
