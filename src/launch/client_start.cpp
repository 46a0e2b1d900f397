/*
 * Builds the detached start of the multiplayer client for one launch. client_spawn_request turns a
 * ClientStart into the command line, working folder and environment, and start_client_process
 * hands that request to the platform. The auth server name comes from KAVESK_AUTH_SERVER when that
 * variable is set and is valid UTF-8.
 */
#include "launch/client_start.hpp"

#include "account/site_api.hpp"
#include "core/text.hpp"
#include "deployment.hpp"

namespace kavesk::launch {
namespace {

constexpr bool is_five_digits(std::string_view text) {
  return text.size() == 5 && text.find_first_not_of("0123456789") == std::string_view::npos;
}
// The client build reads the marker as a five-digit number; a configured value of another shape is a
// build error, not something to find out at a player's launch.
static_assert(is_five_digits(deployment::clientDeveloperMarker), "clientDeveloperMarker must be 5 digits");

std::string auth_server_name(const platform::Platform& platform) {
  // An unset variable, or one that is not valid UTF-8, falls back to DEFAULT_AUTH_SERVER instead
  // of reaching the client's environment.
  if (auto value = platform.env("KAVESK_AUTH_SERVER"); value && is_valid_utf8(*value)) return *value;
  return std::string(DEFAULT_AUTH_SERVER);
}

}  // namespace

std::string developer_marker() {
  return std::string(deployment::clientDeveloperMarker);
}

platform::SpawnRequest client_spawn_request(const platform::Platform& platform, const ClientStart& start) {
  platform::SpawnRequest request;
  request.program = start.executable;
  request.program_file = start.program_file;
  // A bare file name has no parent path, so the client then runs in the current folder.
  request.working_dir = start.executable.has_parent_path() ? start.executable.parent_path() : ".";
  request.working_folder = start.folder;
  request.program_folder = start.folder;
  auto& args = request.args;
  if (start.dev_mode) args.insert(args.end(), {"+set", "ros_devMode", "1"});
  // With saved_build 1491 and pure_level 2, the arguments gain "-b1491" and then "-pure_2". A pure
  // level of 0 adds nothing.
  args.push_back("-b" + std::to_string(start.server.saved_build));
  if (start.server.pure_level != 0) args.push_back("-pure_" + std::to_string(start.server.pure_level));
  // In developer mode the marker replaces the connect URL, so the client is given no server to
  // join.
  if (start.developer_mode) {
    args.insert(args.end(), {"+set", "moo", developer_marker()});
  } else {
    args.push_back(std::string(CONNECT_PREFIX) + start.server.server_url);
  }
  request.env = {
      {"KAVESK_LAUNCH_PROGRESS_DIR", start.launch_dir.string()},
      {"KAVESK_AUTH_SESSION", start.token},
      {"KAVESK_AUTH_URL", account::auth_base_url(platform)},
      {"KAVESK_AUTH_SERVER", auth_server_name(platform)},
  };
  return request;
}

Result<std::unique_ptr<platform::ChildProcess>> start_client_process(platform::Platform& platform,
                                                                     const ClientStart& start) {
  return platform.spawn_detached(client_spawn_request(platform, start));
}

}  // namespace kavesk::launch
