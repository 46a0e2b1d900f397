#include "shell/page_assets.hpp"
#include "core/files.hpp"

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace kavesk {
namespace fs = std::filesystem;

const EmbeddedFile* find_page_file(const PageFiles& page, std::string_view request_path) {
  const std::string_view path = request_path.empty() || request_path == "/" ? "/index.html" : request_path;
  const auto it = std::find_if(page.files.begin(), page.files.end(),
                               [path](const EmbeddedFile& f) { return f.path == path; });
  return it == page.files.end() ? nullptr : &*it;
}

Result<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.original_size, '\0');
  std::size_t out_size = out.size();
  const auto status =
      BrotliDecoderDecompress(file.size, file.data, &out_size, reinterpret_cast<std::uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || out_size != file.original_size) {
    return fail("embedded file " + std::string(file.path) + " is damaged");
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view extension, type;
  };
  static constexpr Type types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& t : types) {
    if (path.ends_with(t.extension)) return t.type;
  }
  return "application/octet-stream";
}

Result<std::string> brotli_compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  std::size_t out_size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &out_size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return fail("brotli compression failed");
  }
  out.resize(out_size);
  return out;
}

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length)) +
         "'";
}

std::optional<std::string> script_bundle_path(std::string_view index_html) {
  static const std::regex script(R"(<script\b[^>]*\bsrc\s*=\s*["']([^"']+)["'])", std::regex::icase);
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(index_html.begin(), index_html.end(), match, script)) return std::nullopt;
  std::string path = match[1].str();
  if (path.starts_with("./")) path.erase(0, 1);
  if (!path.starts_with("/")) path.insert(0, "/");
  return path;
}

namespace {

// Appends a source to one directive of a policy, leaving the other directives as they are.
std::string add_source(std::string_view policy, std::string_view directive, std::string_view source) {
  std::string out;
  bool added = false;
  std::size_t start = 0;
  while (start <= policy.size()) {
    const std::size_t end = std::min(policy.find(';', start), policy.size());
    std::string part(policy.substr(start, end - start));
    const auto first = part.find_first_not_of(' ');
    if (first != std::string::npos && part.compare(first, directive.size(), directive) == 0 &&
        (part.size() == first + directive.size() || part[first + directive.size()] == ' ')) {
      part += " " + std::string(source);
      added = true;
    }
    out += part;
    if (end == policy.size()) break;
    out += ';';
    start = end + 1;
  }
  if (!added) out += "; " + std::string(directive) + " " + std::string(source);
  return out;
}

Result<std::string> read_file(const fs::path& file) {
  auto bytes = read_whole_file(file);
  if (!bytes) return fail("cannot read " + file.string());
  return std::move(*bytes);
}

std::string byte_list(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 5);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
    out += (i % 24 == 23) ? ",\n" : ",";
  }
  return out;
}

std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Result<std::string> embedded_table_source(const fs::path& folder, std::string_view function_name) {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  if (error) return fail("cannot list " + folder.string() + ": " + error.message());
  std::sort(files.begin(), files.end());

  std::string arrays, entries, hash;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto bytes = read_file(files[i]);
    if (!bytes) return fail(bytes.error());
    auto packed = brotli_compress(*bytes);
    if (!packed) return fail(packed.error());
    const std::string path = "/" + files[i].lexically_relative(folder).generic_string();
    const std::string name = "file" + std::to_string(i);
    arrays += "alignas(8) const unsigned char " + name + "[] = {\n" + byte_list(*packed) + "};\n";
    entries += "    {" + cpp_string(path) + ", " + name + ", sizeof " + name + ", " +
               std::to_string(bytes->size()) + "},\n";
    if (path == "/index.html") {
      if (const auto script = script_bundle_path(*bytes)) {
        auto bundle = read_file(folder / script->substr(1));
        if (!bundle) return fail("index.html loads " + *script + ", which is not in " + folder.string());
        hash = sha256_source(*bundle);
      }
    }
  }
  if (files.empty()) entries = "    {\"\", nullptr, 0, 0},\n";
  const std::string count = files.empty() ? "0" : "std::size(files)";
  return "// Generated at build time from " + folder.generic_string() + "; do not edit.\n" +
         "#include <iterator>\n#include \"shell/page_assets.hpp\"\n\nnamespace {\n" + arrays +
         "const kavesk::EmbeddedFile files[] = {\n" + entries + "};\n}  // namespace\n\n" +
         "namespace kavesk::generated {\nPageFiles " + std::string(function_name) +
         "() { return {std::span(files, " + count + "), " + cpp_string(hash) +
         "}; }\n}  // namespace kavesk::generated\n";
}

std::string page_policy(std::string_view policy, std::string_view script_hash, std::string_view style_nonce) {
  std::string out(policy);
  if (!script_hash.empty()) out = add_source(out, "script-src", script_hash);
  if (!style_nonce.empty()) out = add_source(out, "style-src", "'nonce-" + std::string(style_nonce) + "'");
  return out;
}

std::string fresh_style_nonce() {
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("no random bytes for the style nonce");
  unsigned char encoded[4 * ((sizeof random + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(encoded, random, sizeof random);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

std::string fill_style_nonce(std::string html, std::string_view nonce) {
  for (std::size_t at = html.find(STYLE_NONCE_PLACEHOLDER); at != std::string::npos;
       at = html.find(STYLE_NONCE_PLACEHOLDER, at + nonce.size())) {
    html.replace(at, STYLE_NONCE_PLACEHOLDER.size(), nonce);
  }
  return html;
}

}  // namespace kavesk
