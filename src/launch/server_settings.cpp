/*
 * Turns the address the player typed into a server base URL, reads the server's info.json from it
 * and writes the build settings found there into the client's ini. parse_server_address sorts the
 * text into a URL, a join code or an invalid address. fetch_once looks up a join code at the join
 * service when needed, then fetches "<base>info.json" and hands its "vars" object to
 * server_settings_from_vars. fetch_server_settings repeats fetch_once through net::with_retries.
 * apply_server_ini_settings then writes only the keys whose ini value differs.
 */
#include "launch/server_settings.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>

#include "clientenv/ini.hpp"
#include "core/files.hpp"
#include "core/io_error.hpp"
#include "core/json_record.hpp"
#include "core/text.hpp"
#include "deployment.hpp"
#include "net/http.hpp"
#include "net/retry.hpp"
#include "net/url.hpp"

namespace kavesk::launch {
namespace {

// server_settings_from_vars turns an sv_pureLevel above this into 0.
constexpr std::uint32_t MAX_PURE_LEVEL = 2;

// "{}" of a host and port, bracketing an IPv6 address.
ServerAddress http_url(std::string_view host, std::uint32_t port, bool bracket) {
  std::string host_text = bracket ? "[" + std::string(host) + "]" : std::string(host);
  return {ServerAddress::Kind::url, "http://" + host_text + ":" + std::to_string(port) + "/"};
}

ServerAddress invalid() {
  return {ServerAddress::Kind::invalid, {}};
}

// Port 0 passes, and so does "+80", since parse_u32_text drops one leading '+'.
std::optional<std::uint32_t> parse_port(std::string_view text) {
  auto value = parse_u32_text(text);
  if (!value || *value > 65535) return std::nullopt;
  return value;
}

ServerAddress parse_host_and_port(std::string_view text) {
  const std::string_view host_part = text.substr(0, text.find('/'));
  if (host_part.starts_with('[')) {
    const auto close = host_part.find(']');
    if (close == std::string_view::npos) return invalid();
    const std::string_view address = host_part.substr(1, close - 1);
    const std::string_view after = host_part.substr(close + 1);
    if (after.empty()) return http_url(address, DEFAULT_SERVER_PORT, true);
    if (!after.starts_with(':')) return invalid();
    const auto port = parse_port(after.substr(1));
    if (!port) return invalid();
    return http_url(address, *port, true);
  }
  const auto colons = std::count(host_part.begin(), host_part.end(), ':');
  if (colons == 0) return http_url(host_part, DEFAULT_SERVER_PORT, false);
  if (colons >= 2) return http_url(host_part, DEFAULT_SERVER_PORT, true);
  const auto colon = host_part.find(':');
  const std::string_view host = host_part.substr(0, colon);
  if (host.empty()) return invalid();
  const auto port = parse_port(host_part.substr(colon + 1));
  if (!port) return invalid();
  return http_url(host, *port, false);
}

// What HTTP allows in a header value that is meant as text.
bool visible_ascii_or_tab(std::string_view text) {
  for (unsigned char c : text) {
    // Control bytes, DEL and every byte of 0x80 and above fail; only tab is let through below
    // 0x20.
    if (c != '\t' && (c < 0x20 || c >= 0x7F)) return false;
  }
  return true;
}

net::HttpClient build_server_client() {
  net::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  options.read_timeout = std::chrono::milliseconds(0);
  options.total_timeout = std::chrono::seconds(10);
  return net::HttpClient(options);
}

// A join code the service cannot resolve is still tried as a host name on the default port.
std::string resolve_join_code(const net::HttpClient& client, const std::string& code, const JoinService& join,
                              std::stop_token cancel) {
  // The code is the player's text: it stays one path segment of the lookup address.
  auto response = client.get(join.lookup_base + net::percent_encoded_segment(code), cancel);
  if (response) {
    if (auto header = response->header("x-citizenfx-url");
        header && visible_ascii_or_tab(*header) && *header != join.placeholder) {
      auto parsed = parse_server_address(*header, join);
      if (parsed.kind == ServerAddress::Kind::url) return parsed.text;
    }
  }
  return http_url(code, DEFAULT_SERVER_PORT, false).text;
}

Result<ServerSettings> fetch_once(std::string_view address, std::stop_token cancel, const JoinService& join) {
  const auto client = build_server_client();
  auto parsed = parse_server_address(address, join);
  // A join code needs no lookup here: resolve_join_code always returns some URL.
  if (parsed.kind == ServerAddress::Kind::invalid) return fail("invalid server address");
  std::string base = parsed.kind == ServerAddress::Kind::url
                         ? parsed.text
                         : resolve_join_code(client, parsed.text, join, cancel);
  auto response = client.get(base + "info.json", cancel);
  if (!response) return fail(net::error_chain_text(response.error()));
  // A non-2xx answer is a failure like any other, so fetch_server_settings tries again.
  if (response->status < 200 || response->status > 299)
    return fail("status " + std::to_string(response->status));
  auto body = json::parse_strict(response->body);
  if (!body) return fail(body.error());
  if (!body->is_object()) return fail("info.json is not an object");
  const auto vars = body->find("vars");
  if (vars == body->end() || !vars->is_object()) return fail("info.json has no vars");
  // The base that answered is kept as the server URL.
  return server_settings_from_vars(*vars, std::move(base));
}

// The whole value is dropped if the text is not a JSON object or any member fails json::read as a
// uint32; otherwise it is dumped again in compact form.
std::optional<std::string> pool_sizes_increase(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  for (const auto& [name, value] : parsed->items()) {
    if (!json::read<std::uint32_t>(value)) return std::nullopt;
  }
  return json::dump_compact(*parsed);
}

}  // namespace

JoinService default_join_service() {
  const std::string domain(deployment::joinDomain);
  return {domain, "https://" + domain + "/join/", std::string(deployment::joinPlaceholderAddress)};
}

std::string ensure_trailing_slash(std::string_view text) {
  std::string out(text);
  if (!out.ends_with('/')) out += '/';
  return out;
}

ServerAddress parse_server_address(std::string_view input, const JoinService& join) {
  // Schemes are peeled off one after another in a loop: the text is whatever the player typed, and
  // a recursion per "x://" (or a new pass over the whole text per step) lets it run the stack out.
  // The end is trimmed once; each step after that only trims what its peeled text starts with.
  std::string_view text = trim_unicode(input);
  const std::string join_prefix = ascii_lower(join.domain) + "/join/";
  for (;;) {
    if (text.empty()) return invalid();
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) break;
    const std::string scheme = ascii_lower(text.substr(0, sep));
    std::string_view rest = text.substr(sep + 3);
    if (scheme == "http" || scheme == "https") {
      // The prefix test is case-blind; any other http(s) address is returned as typed, with only a
      // '/' added.
      if (ascii_lower(rest.substr(0, join_prefix.size())) != join_prefix) {
        return {ServerAddress::Kind::url, ensure_trailing_slash(scheme + "://" + std::string(rest))};
      }
    } else if (rest.starts_with("connect/")) {
      rest.remove_prefix(8);
    }
    text = trim_unicode_start(rest);
  }
  const std::string lower = ascii_lower(text);
  // The join path may appear anywhere in the text, and the code runs up to the next '/'. An empty
  // code is invalid.
  if (const auto at = lower.find(join_prefix); at != std::string::npos) {
    const std::string_view after = text.substr(at + join_prefix.size());
    const std::string_view code = after.substr(0, after.find('/'));
    if (code.empty()) return invalid();
    return {ServerAddress::Kind::join_code, std::string(code)};
  }
  // A host under the join domain is reached over https.
  if (lower.find("." + ascii_lower(join.domain)) != std::string::npos) {
    return {ServerAddress::Kind::url, ensure_trailing_slash("https://" + std::string(text))};
  }
  // A word with no '.' or ':' is a join code, except anything that starts with "localhost", which
  // goes on as a host on the default port.
  if (lower.find_first_of(".:") == std::string::npos && !lower.starts_with("localhost")) {
    return {ServerAddress::Kind::join_code, std::string(text)};
  }
  return parse_host_and_port(text);
}

std::string server_var_text(const nlohmann::json& vars, std::string_view name) {
  const auto it = vars.find(name);
  // A missing or non-string var gives "", which parse_u32_text rejects.
  if (it == vars.end() || !it->is_string()) return {};
  return std::string(trim_unicode(it->get_ref<const std::string&>()));
}

std::optional<std::uint32_t> parse_u32_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint32_t digit = static_cast<std::uint32_t>(c - '0');
    // The check is exact: "4294967295" is accepted, and "4294967296" is rejected at its last digit
    // because 429496729 > (4294967295 − 6) / 10.
    if (value > (std::numeric_limits<std::uint32_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

ServerSettings server_settings_from_vars(const nlohmann::json& vars, std::string server_url) {
  ServerSettings out;
  out.server_url = std::move(server_url);
  const auto enforce = parse_u32_text(server_var_text(vars, "sv_enforceGameBuild"));
  // An absent, unreadable or 0 sv_enforceGameBuild saves the base build.
  out.saved_build = enforce && *enforce != 0 ? *enforce : BASE_GAME_BUILD;
  // Example: sv_enforceGameBuild "2699" with neither other var gives 2699 as both builds, while
  // sv_replaceExeToSwitchBuilds "false" turns the default back to the base build. An
  // sv_defaultGameBuild below the base build is passed over.
  if (const auto fallback = parse_u32_text(server_var_text(vars, "sv_defaultGameBuild"));
      fallback && *fallback >= BASE_GAME_BUILD) {
    out.default_build = *fallback;
  } else if (server_var_text(vars, "sv_replaceExeToSwitchBuilds") == "false") {
    out.default_build = BASE_GAME_BUILD;
  } else if (enforce && *enforce >= 2) {
    out.default_build = *enforce;
  } else {
    out.default_build = BASE_GAME_BUILD;
  }
  const auto pure = parse_u32_text(server_var_text(vars, "sv_pureLevel"));
  out.pure_level = pure && *pure <= MAX_PURE_LEVEL ? *pure : 0;
  out.pool_sizes_increase = pool_sizes_increase(server_var_text(vars, "sv_poolSizesIncrease"));
  return out;
}

Result<ServerSettings> fetch_server_settings(std::string_view address, std::stop_token cancel,
                                             const ServerSettingsFetch& how) {
  // Any failure is tried again, a wrong answer too: a server that is starting may not have its
  // settings in place yet.
  static constexpr std::chrono::milliseconds WAITS[] = {std::chrono::seconds(1), std::chrono::seconds(1)};
  // If with_retries makes no attempt, this failure is what the caller gets.
  Result<ServerSettings> last = fail("not tried");
  net::with_retries(WAITS, how.sleep, cancel, [&](bool) {
    last = fetch_once(address, cancel, how.join);
    // Success or a cancel ends the tries. Otherwise the last failure is returned once the waits
    // run out.
    return last || cancel.stop_requested() ? net::AttemptEnd::final : net::AttemptEnd::again;
  });
  return last;
}

namespace {

Status apply_server_ini_settings_at(int folder, const std::string& name, const ServerSettings& settings) {
  const std::pair<std::string_view, std::optional<std::string>> values[] = {
      {"SavedBuildNumber", std::to_string(settings.saved_build)},
      {"DefaultBuild", std::to_string(settings.default_build)},
      {"PureLevel", std::to_string(settings.pure_level)},
      {"PoolSizesIncrease", settings.pool_sizes_increase},
  };
  for (const auto& [key, value] : values) {
    // A key already holding the wanted value is not rewritten. Writing stops at the first failure,
    // and the keys written before it stay changed.
    if (clientenv::read_ini_value_at(folder, name, key) == value) continue;
    std::optional<std::string_view> new_value;
    if (value) new_value = *value;
    if (auto written = clientenv::write_ini_value_at(folder, name, key, new_value); !written) return written;
  }
  return {};
}

}  // namespace

Status apply_server_ini_settings(const std::filesystem::path& ini, const ServerSettings& settings) {
  std::error_code error;
  // An ini path with no folder part is opened in the current folder.
  if (ini.has_parent_path()) std::filesystem::create_directories(ini.parent_path(), error);
  if (error) return fail(io_error_text(error));
  auto folder = open_folder(ini.has_parent_path() ? ini.parent_path() : std::filesystem::path("."));
  if (!folder) return fail(io_error_text(folder.error()));
  return apply_server_ini_settings_at(folder->get(), ini.filename().string(), settings);
}

Status apply_server_ini_settings(const clientenv::ClientDir& client, const ServerSettings& settings) {
  // A missing client folder is reported as "no such file or directory".
  if (!client.exists())
    return fail(io_error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
  return apply_server_ini_settings_at(client.folder(), std::string(clientenv::CLIENT_INI_NAME), settings);
}

}  // namespace kavesk::launch
