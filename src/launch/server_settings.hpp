#pragma once
// Which game build the server expects: the address the player chose turned into the server's base
// URL (join codes resolved through the platform's join service), the server's info.json read into
// the four build settings, and those written into the client's CitizenFX.ini.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "clientenv/client_dir.hpp"
#include "core/cancel.hpp"
#include "core/result.hpp"

namespace kavesk::launch {

// The base game build, used wherever the server gives no usable one.
inline constexpr std::uint32_t BASE_GAME_BUILD = 1491;
inline constexpr std::uint16_t DEFAULT_SERVER_PORT = 30120;

struct ServerAddress {
  enum class Kind { url, join_code, invalid };
  Kind kind = Kind::invalid;
  std::string text;  // the base URL (ending with '/') or the join code

  bool operator==(const ServerAddress&) const = default;
};

// Where join links point and how the join service is asked.
struct JoinService {
  std::string domain;       // join links are "{domain}/join/{code}"
  std::string lookup_base;  // the code is appended to this to ask for the server's address
  std::string placeholder;  // the answer for servers that keep their address private
};
JoinService default_join_service();

ServerAddress parse_server_address(std::string_view text, const JoinService& join = default_join_service());
std::string ensure_trailing_slash(std::string_view text);

struct ServerSettings {
  std::string server_url;  // empty only in the developer-mode fallback
  std::uint32_t saved_build = BASE_GAME_BUILD;
  std::uint32_t default_build = BASE_GAME_BUILD;
  std::uint32_t pure_level = 0;
  std::optional<std::string> pool_sizes_increase;  // compact JSON object

  bool operator==(const ServerSettings&) const = default;
};

// A string member trimmed, anything else the empty text.
std::string server_var_text(const nlohmann::json& vars, std::string_view name);
// Decimal digits with one optional leading '+', nothing else, no overflow.
std::optional<std::uint32_t> parse_u32_text(std::string_view text);
ServerSettings server_settings_from_vars(const nlohmann::json& vars, std::string server_url);

struct ServerSettingsFetch {
  JoinService join = default_join_service();
  Sleeper sleep = sleep_for;  // between attempts
};

// Up to three attempts, a second apart. The failure carries no text for the player; a cancel drops
// the request in flight and the wait.
Result<ServerSettings> fetch_server_settings(std::string_view address, std::stop_token cancel = {},
                                             const ServerSettingsFetch& how = {});

// Writes SavedBuildNumber, DefaultBuild, PureLevel and PoolSizesIncrease into section Game, leaving
// keys that already hold the value; the first write failure ends it.
Status apply_server_ini_settings(const std::filesystem::path& ini, const ServerSettings& settings);
// The same in the CitizenFX.ini of the client folder the launch opened.
Status apply_server_ini_settings(const clientenv::ClientDir& client, const ServerSettings& settings);

}  // namespace kavesk::launch
