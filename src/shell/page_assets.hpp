#pragma once
// The page's files as the program carries them: Brotli-compressed at build time into a generated
// table, served decompressed. Also the build-time side: compressing a folder into that table and the
// hash of the page's script bundle.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kavesk {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index-CoDIQHhh.js"
  const unsigned char* data;
  std::size_t size;
  std::size_t original_size;
};

struct PageFiles {
  std::span<const EmbeddedFile> files;
  // "'sha256-…'" of the script bundle that index.html loads; empty when it loads none.
  std::string_view script_hash;
};

// The file a request path names: "/" is the page itself.
const EmbeddedFile* find_page_file(const PageFiles& page, std::string_view request_path);
Result<std::string> decompress(const EmbeddedFile& file);
// What the file is served as, from its name.
std::string_view content_type_for(std::string_view path);

// Replaced in the served index.html by a fresh nonce on every load.
inline constexpr std::string_view STYLE_NONCE_PLACEHOLDER = "__KAVESK_STYLE_NONCE__";
// The policy the page is served under: the given policy with the script bundle's hash added to the
// script sources and the style nonce to the style sources.
std::string page_policy(std::string_view policy, std::string_view script_hash, std::string_view style_nonce);
// 128 random bits, base64.
std::string fresh_style_nonce();
std::string fill_style_nonce(std::string html, std::string_view nonce);

// --- build time
Result<std::string> brotli_compress(std::string_view bytes);
// "'sha256-" + base64 of the SHA-256 digest + "'": a CSP hash source.
std::string sha256_source(std::string_view bytes);
// The path of the first script that the page loads by address ("/assets/index-….js"), if any.
std::optional<std::string> script_bundle_path(std::string_view index_html);
// The C++ source of the table holding every file under `folder`, defining
// `kavesk::generated::<function_name>()` that gives a PageFiles.
Result<std::string> embedded_table_source(const std::filesystem::path& folder,
                                          std::string_view function_name);

}  // namespace kavesk

namespace kavesk::generated {
// Defined by the tables the build generates: the page (ui/dist, or the stand-in page when the page
// has not been built) and the launcher's icons.
PageFiles ui_page();
PageFiles launcher_icons();
}  // namespace kavesk::generated
