#pragma once
// Starting the multiplayer client for one launch: its command line from the server's settings and
// the player's switches, the session and the progress folder in its environment.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "launch/server_settings.hpp"
#include "platform/platform.hpp"

namespace kavesk::launch {

inline constexpr std::string_view DEFAULT_AUTH_SERVER = "kavesk-main";
inline constexpr std::string_view CONNECT_PREFIX = "kavesk_mp://connect/";

struct ClientStart {
  std::filesystem::path executable;
  std::filesystem::path launch_dir;
  std::string token;
  ServerSettings server;
  bool dev_mode = true;
  bool developer_mode = false;
  // The program's file and its folder as the launch judged them (-1: by the names above).
  int program_file = -1;
  int folder = -1;
};

// The value of the developer marker the client build in use agrees on.
std::string developer_marker();

platform::SpawnRequest client_spawn_request(const platform::Platform& platform, const ClientStart& start);

// Starts the client detached; the failure is the system's text.
Result<std::unique_ptr<platform::ChildProcess>> start_client_process(platform::Platform& platform,
                                                                     const ClientStart& start);

}  // namespace kavesk::launch
