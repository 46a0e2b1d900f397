/*
 * Collects candidate game folders from four sources: the publisher launcher's encrypted title
 * list, the publisher's registry values, Steam libraries and Epic manifests. It merges them after
 * the folder currently in use and the folders passed in. Source candidates must also hold
 * common_0.rpf and are deduplicated by canonical path. Every item is then tested as a game folder
 * and deduplicated against the canonical paths already taken, so the first occurrence wins and
 * keeps the text it was found under. Each source yields an empty list on any failure, and each
 * source's parser takes plain text.
 */
#include "game/detection.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "clientenv/folders.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "deployment.hpp"
#include "game/download_target.hpp"

namespace kavesk::game {
namespace {

using Json = nlohmann::json;

constexpr std::string_view GAME_NAME = "Red Dead Redemption 2";
constexpr std::string_view MACHINE_HIVE = "HKEY_LOCAL_MACHINE\\";

// The title list is encrypted whole with AES-256-CBC without padding; its first block acts as the
// real initialisation vector, so decrypting with a zero one garbles only that block.
std::optional<std::string> decrypt_title_list(std::string_view data, const TitleListKey& key) {
  // With a zero IV, CBC still decrypts every block after the first correctly, because each block
  // depends only on the ciphertext block before it; the garbled first block is dropped at the end.
  const unsigned char iv[16] = {};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv) != 1)
    return std::nullopt;
  // Padding is off because the list carries none; the caller has already refused sizes that are
  // not a multiple of 16.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // OpenSSL counts in int; the file may be larger than an int holds, so it goes in bounded pieces.
  constexpr std::size_t PIECE = std::size_t{1} << 20;
  std::string plain(data.size() + 16, '\0');
  std::size_t length = 0;
  for (std::size_t at = 0; at < data.size(); at += PIECE) {
    // A 2.5 MiB file goes in three calls: two of 1 MiB and one of 0.5 MiB, each small enough for
    // an int.
    const std::size_t piece = std::min(PIECE, data.size() - at);
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data() + length), &written,
                          reinterpret_cast<const unsigned char*>(data.data() + at),
                          static_cast<int>(piece)) != 1)
      return std::nullopt;
    length += static_cast<std::size_t>(written);
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data() + length), &tail) != 1)
    return std::nullopt;
  plain.resize(length + static_cast<std::size_t>(tail));
  if (plain.size() < 16) return std::nullopt;
  // Drops the first 16 bytes, the block garbled by the zero IV; anything shorter than one block
  // yields none.
  return plain.substr(16);
}

std::vector<fs::path> publisher_launcher_dirs(const platform::Platform& platform,
                                              const std::optional<TitleListKey>& key) {
  const auto program_data = platform.program_data_dir();
  if (!program_data || !key) return {};
  const auto data = read_whole_file(*program_data / "Rockstar Games" / "Launcher" / "titles.dat");
  // A file that is empty, not a whole number of 16-byte blocks, or above 4 GiB is treated as
  // absent rather than decrypted.
  if (!data || data->empty() || data->size() % 16 != 0 || data->size() > (std::uint64_t{4} << 30)) return {};
  const auto plain = decrypt_title_list(*data, *key);
  if (!plain) return {};
  return rockstar_title_dirs(*plain);
}

std::vector<fs::path> publisher_registry_dirs(platform::Platform& platform) {
  std::vector<fs::path> out;
  for (const std::string_view key :
       {"SOFTWARE\\WOW6432Node\\Rockstar Games\\", "SOFTWARE\\Rockstar Games\\"}) {
    // Both views are tried, the 32-bit one first, each with three install values. Every value
    // found is kept, and repeats are left for accepted_candidates to remove.
    const std::string full = std::string(MACHINE_HIVE) + std::string(key) + std::string(GAME_NAME);
    for (const std::string_view value : {"InstallFolder", "InstallFolderSteam", "InstallFolderEpic"}) {
      const auto text = platform.read_registry_string(full, value);
      if (!text) continue;
      const fs::path folder = normalize_dir_text(*text);
      out.push_back(folder);
      // The value often names the game's own folder; the folder that holds it is worth a look too.
      const std::string& native = folder.native();
      // With "D:\Games\" plus the game name, this also adds "D:\Games"; normalize_dir_text strips
      // the separator left at the end.
      if (native.size() >= GAME_NAME.size() && native.ends_with(GAME_NAME)) {
        out.push_back(
            normalize_dir_text(std::string_view(native).substr(0, native.size() - GAME_NAME.size())));
      }
    }
  }
  return out;
}

// Windows keeps Steam's folder in the registry; the Linux client keeps a link in the home folder.
std::optional<fs::path> steam_root(platform::Platform& platform) {
  // Tries the current user's value first, then the machine-wide 32-bit key, then the home link;
  // only the link is checked for existence.
  if (auto path = platform.read_registry_string("Software\\Valve\\Steam", "SteamPath"))
    return normalize_dir_text(*path);
  if (auto path = platform.read_registry_string(
          std::string(MACHINE_HIVE) + "SOFTWARE\\WOW6432Node\\Valve\\Steam", "InstallPath")) {
    return normalize_dir_text(*path);
  }
  const auto home = platform.env("HOME");
  if (!home || home->empty()) return std::nullopt;
  const fs::path link = fs::path(*home) / ".steam" / "steam";
  std::error_code ec;
  if (!fs::exists(link, ec)) return std::nullopt;
  return link;
}

std::vector<fs::path> steam_dirs(platform::Platform& platform) {
  const auto root = steam_root(platform);
  if (!root) return {};
  // The root is itself a library; a missing or unreadable library file leaves only the root.
  std::vector<fs::path> libraries{*root};
  if (const auto file = read_whole_file(*root / "steamapps" / "libraryfolders.vdf")) {
    for (auto& library : steam_library_paths(*file)) libraries.push_back(std::move(library));
  }
  // Each library is turned into the game's expected folder under steamapps/common.
  for (auto& library : libraries) library = library / "steamapps" / "common" / GAME_NAME;
  return libraries;
}

std::vector<fs::path> epic_dirs(const platform::Platform& platform) {
  const auto program_data = platform.program_data_dir();
  if (!program_data) return {};
  std::error_code ec;
  // An error opening the manifest folder gives no folders; an error while iterating keeps what was
  // read so far.
  fs::directory_iterator it(*program_data / "Epic" / "EpicGamesLauncher" / "Data" / "Manifests", ec);
  if (ec) return {};
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Only .item files are read, matched case-insensitively; unreadable or unparsable manifests
    // are skipped.
    if (!iequals_ascii(it->path().extension().native(), ".item")) continue;
    const auto text = read_whole_file(it->path());
    if (!text) continue;
    if (auto location = epic_install_location(*text)) out.push_back(std::move(*location));
  }
  return out;
}

fs::path canonical_or_self(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  // Falls back to the path as given when it cannot be resolved, for example when it does not
  // exist, so comparisons still work on the raw text.
  return ec ? path : canonical;
}

// A detected folder must hold the game's data too, not only its executable.
std::vector<fs::path> accepted_candidates(const std::vector<fs::path>& candidates) {
  std::vector<fs::path> kept;
  std::vector<fs::path> kept_canonical;
  for (const auto& candidate : candidates) {
    // Duplicates are found by canonical form, but the spelling returned is the first one seen.
    if (!clientenv::is_game_dir(candidate) || !regular_file_at(candidate / "common_0.rpf")) continue;
    auto canonical = canonical_or_self(candidate);
    if (std::ranges::find(kept_canonical, canonical) != kept_canonical.end()) continue;
    kept.push_back(candidate);
    kept_canonical.push_back(std::move(canonical));
  }
  return kept;
}

}  // namespace

std::optional<TitleListKey> publisher_title_list_key() {
  const std::string_view hex = deployment::publisherTitleListKey;
  // Exactly 64 hex digits make the 32 bytes, each pair read high digit first, so "0a" gives 10.
  // Any other length or any non-hex digit means no key, and the title list source then yields
  // nothing.
  if (hex.size() != 64) return std::nullopt;
  TitleListKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    unsigned value = 0;
    for (const char c : hex.substr(2 * i, 2)) {
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    key[i] = static_cast<unsigned char>(value);
  }
  return key;
}

fs::path normalize_dir_text(std::string_view text) {
  std::string out(trim_unicode(text));
  constexpr char native = fs::path::preferred_separator;
  // On a backslash platform "C:/Games/" becomes "C:\Games"; elsewhere slashes stay, and only
  // trailing native separators are removed.
  if constexpr (native == '\\') std::ranges::replace(out, '/', '\\');
  while (!out.empty() && out.back() == native) out.pop_back();
  return fs::path(out);
}

std::vector<fs::path> rockstar_title_dirs(std::string_view plain_text) {
  Json root;
  try {
    // Only the first value counts; the rest of the last block is padding.
    std::istringstream in{std::string(plain_text)};
    in >> root;
  } catch (const Json::exception&) {
    return {};
  }
  if (!root.is_object() || !root.contains("tl") || !root["tl"].is_array()) return {};
  std::vector<fs::path> out;
  for (const auto& title : root["tl"]) {
    if (!title.is_object()) continue;
    const auto id = title.find("ti");
    const auto folder = title.find("il");
    // Entries missing either key, with another id or with a non-string folder are skipped; a
    // non-string id simply compares unequal.
    if (id == title.end() || folder == title.end() || *id != "rdr2" || !folder->is_string()) continue;
    out.push_back(normalize_dir_text(folder->get<std::string>()));
  }
  return out;
}

std::vector<fs::path> steam_library_paths(std::string_view library_file) {
  std::vector<fs::path> out;
  // Using <= lets a last line without '\n' still be read; a file ending in '\n' gives an empty
  // final line, which has too few pieces and is skipped.
  for (std::size_t start = 0; start <= library_file.size();) {
    auto end = library_file.find('\n', start);
    if (end == std::string_view::npos) end = library_file.size();
    const std::string_view line = library_file.substr(start, end - start);
    start = end + 1;
    // "path"  "D:\\Games\\SteamLibrary": the key is the second piece between quotes, the value the fourth.
    std::vector<std::string_view> pieces;
    // Splits at every quote, so for a tab, "path", two tabs and the quoted value, the pieces are
    // the tab, path, the two tabs, the value and an empty tail.
    for (std::size_t from = 0;;) {
      const auto quote = line.find('"', from);
      pieces.push_back(
          line.substr(from, quote == std::string_view::npos ? std::string_view::npos : quote - from));
      if (quote == std::string_view::npos) break;
      from = quote + 1;
    }
    if (pieces.size() < 4 || pieces[1] != "path") continue;
    std::string value;
    // A doubled backslash collapses to one, so "D:\\Games" becomes "D:\Games"; other escapes are
    // copied as they stand.
    for (std::size_t i = 0; i < pieces[3].size(); ++i) {
      value += pieces[3][i];
      if (pieces[3][i] == '\\' && i + 1 < pieces[3].size() && pieces[3][i + 1] == '\\') ++i;
    }
    out.push_back(normalize_dir_text(value));
  }
  return out;
}

std::optional<fs::path> epic_install_location(std::string_view manifest) {
  // This parse does not throw; malformed JSON gives a discarded value, which yields none.
  const Json root = Json::parse(manifest, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  const auto location = root.find("InstallLocation");
  if (location == root.end() || !location->is_string()) return std::nullopt;
  return normalize_dir_text(location->get<std::string>());
}

std::vector<GameCopy> detect_game_copies(platform::Platform& platform, const std::vector<fs::path>& game_dirs,
                                         const std::optional<TitleListKey>& title_list_key) {
  const auto current = clientenv::read_game_path(platform);
  std::vector<fs::path> candidates = publisher_launcher_dirs(platform, title_list_key);
  for (auto* source : {&publisher_registry_dirs, &steam_dirs}) {
    for (auto& dir : source(platform)) candidates.push_back(std::move(dir));
  }
  for (auto& dir : epic_dirs(platform)) candidates.push_back(std::move(dir));

  std::vector<fs::path> items;
  // Order is priority: the folder in use first, then the passed folders, then accepted candidates;
  // deduplication below keeps the first of equal paths.
  if (current) items.push_back(*current);
  items.insert(items.end(), game_dirs.begin(), game_dirs.end());
  for (auto& dir : accepted_candidates(candidates)) items.push_back(std::move(dir));

  std::vector<GameCopy> copies;
  std::vector<fs::path> taken;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const fs::path& item = items[i];
    // Current and passed folders only need to pass is_game_dir; source candidates already passed
    // the stricter test.
    if (!clientenv::is_game_dir(item)) continue;
    const auto canonical = canonical_or_self(item);
    // Compares canonical forms with same_path so that one folder reached through a link or written
    // differently appears only once.
    if (std::ranges::any_of(taken, [&](const fs::path& t) { return same_path(t, canonical); })) continue;
    taken.push_back(canonical);
    copies.push_back(
        GameCopy{path_text(item), i == 0 && current.has_value(), read_download_marker(item).has_value()});
  }
  return copies;
}

}  // namespace kavesk::game
