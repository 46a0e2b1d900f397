/*
 * Parses game file lists and gives each list an identity taken from its exact bytes. The token is
 * the SHA-256 of the raw text, so the same entries written differently give another token. Each
 * Object requires a path, a size and an entity tag.
 */
#include "game/game_files.hpp"

#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

#include "core/hex.hpp"

namespace kavesk::game {
namespace {

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

}  // namespace

Result<Object> Object::read(const json::Json& value) {
  Object out;
  json::RecordReader reader(value, "Object", {"path", "size", "etag"});
  reader.required("path", out.path).required("size", out.size).required("etag", out.etag);
  return reader.finish(std::move(out));
}

Result<std::vector<Object>> parse_game_list(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(parsed.error());
  return json::read<std::vector<Object>>(*parsed);
}

std::vector<Object> parse_game_manifest() {
  auto list = parse_game_list(game_manifest_text());
  if (!list) {
    std::fputs("invalid bundled game download manifest\n", stderr);
    // The embedded list cannot be fixed at run time, so a bad one stops the process instead of
    // returning a failure.
    std::abort();
  }
  return std::move(*list);
}

std::array<unsigned char, 32> game_manifest_sha256() {
  return sha256(game_manifest_text());
}

std::string list_token(std::string_view text) {
  return hex_text(sha256(text));
}

std::string game_manifest_token() {
  return hex_text(game_manifest_sha256());
}

std::uint64_t download_bytes(const std::vector<Object>& list) {
  std::uint64_t total = 0;
  // The total uses the listed sizes, whatever already lies on disk.
  for (const auto& object : list) total += object.size;
  return total;
}

}  // namespace kavesk::game
