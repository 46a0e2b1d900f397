#pragma once
// The list of game files the storage mirror holds, fixed when the launcher is built. Its exact bytes
// identify it: their SHA-256 is the token a download folder carries, so a folder is only resumed or
// recognised by a launcher carrying the same list.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.hpp"
#include "core/result.hpp"

namespace kavesk::game {

// One file of the list: its path under the game folder ('/' between parts, also its key under the
// mirror's game prefix), its length, and the mirror's entity tag without the double quotes.
struct Object {
  std::string path;
  std::uint64_t size = 0;
  std::string etag;

  static Result<Object> read(const json::Json& value);
  bool operator==(const Object&) const = default;
};

// The embedded list's bytes (generated from config/game-files.json).
std::string_view game_manifest_text();

// The embedded list in stored order. A list that does not parse is a defect of the build: the
// process stops with "invalid bundled game download manifest".
std::vector<Object> parse_game_manifest();
std::array<unsigned char, 32> game_manifest_sha256();

// The same for any list text (tests bring their own lists).
Result<std::vector<Object>> parse_game_list(std::string_view text);
// 64 lower-case hexadecimal digits of the SHA-256 of the text.
std::string list_token(std::string_view text);
std::string game_manifest_token();

// The sum of the sizes: what a full download fetches.
std::uint64_t download_bytes(const std::vector<Object>& list);

}  // namespace kavesk::game
