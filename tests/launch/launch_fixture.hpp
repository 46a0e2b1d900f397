#pragma once
// A launcher core ready to launch: a stand-in client (a shell script named KAVESK_MP.exe) in the
// client folder, a game folder kept in CitizenFX.ini, a session, and a local game server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "clientenv/folders.hpp"
#include "clientenv/ini.hpp"
#include "core/files.hpp"
#include "core/unique_fd.hpp"
#include "launch/progress.hpp"
#include "mpclient/extraction.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/minisign_signing.hpp"

namespace kavesk::test {

inline std::string base64url(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += ALPHABET[(value >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += ALPHABET[(value << (6 - bits)) & 0x3F];
  return out;
}

// A token whose claims say it expires that many seconds from now.
inline std::string token_expiring_in(std::int64_t seconds) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return base64url("{\"exp\":" + std::to_string(now + seconds) + "}") + ".sig";
}

// What /proc says of the process; empty once it has gone.
inline std::string proc_text(std::uint32_t pid, const char* what) {
  return read_whole_file(std::filesystem::path("/proc") / std::to_string(pid) / what).value_or("");
}

// Past the shell that starts it: the program it is named for runs.
inline bool runs_its_program(std::uint32_t pid) {
  return proc_text(pid, "comm") == "sleep\n";
}

// The state letter of /proc/PID/stat; none once the process has gone.
inline std::optional<char> process_state(std::uint32_t pid) {
  const std::string stat = proc_text(pid, "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

inline bool gone(std::uint32_t pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
  // Ended, and only its exit not yet collected by whoever it was handed to.
  return process_state(pid) == 'Z';
}

class LaunchFixture : public AppFixture {
 protected:
  static constexpr std::uint64_t CLIENT_BUILD = 5;

  LaunchFixture() {
    clientenv::store_client_dir(std::nullopt);
    std::filesystem::create_directories(platform.temp);
    std::filesystem::create_directories(client_dir());
    std::filesystem::create_directories(dir / "game");
    write_file(dir / "game" / "RDR2.exe", "game");
    EXPECT_TRUE(
        clientenv::write_ini_value(client_dir() / "CitizenFX.ini", "IVPath", (dir / "game").string()));
    LauncherSettings settings;
    settings.clearCacheOnLaunch = false;
    settings.clientBuild = CLIENT_BUILD;
    state.settings.set(settings);
    serve_current_client_build();
    state.session_value = AuthSession{token_expiring_in(200'000), "Bob", "refresh-1"};
    game_server.server().Get("/info.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"vars":{"sv_enforceGameBuild":"1436","sv_pureLevel":"1"}})", "application/json");
    });
    game_server.start();
  }

  // The maker's download host offers the build the client folder already holds, so a launch finds
  // the client up to date and downloads nothing; no request leaves this machine.
  void serve_current_client_build() {
    static const mpclient::test::MinisignKey maker_key;
    const std::string manifest = R"({"build":)" + std::to_string(CLIENT_BUILD) +
                                 R"(,"package":"client.zip","sha256":")" + std::string(64, '0') + R"("})";
    const std::string signature = mpclient::test::served_signature(maker_key.sign(manifest));
    maker.server().Get("/client.json", [manifest](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest, "application/json");
    });
    maker.server().Get("/client.json.sig", [signature](const httplib::Request&, httplib::Response& res) {
      res.set_content(signature, "text/plain");
    });
    maker.start();
    platform.environment["KAVESK_CLIENT_MANIFEST_URL"] = maker.url("/client.json");
    platform.environment["KAVESK_CLIENT_SIGNATURE_URL"] = maker.url("/client.json.sig");
    platform.environment["KAVESK_CLIENT_PACKAGE_URL"] = maker.url("/client.zip");
    app.client_update_options.manifest.public_key = maker_key.public_key();
    for (const auto& file : mpclient::REQUIRED_CLIENT_FILES) write_file(client_dir() / file, "client file");
  }

  std::filesystem::path client_dir() { return clientenv::default_client_dir(platform); }
  std::string server_ip() { return "127.0.0.1:" + std::to_string(game_server.port()); }

  // The stand-in client: the body runs in /bin/sh with the progress folder in $d.
  void install_client(const std::string& body) {
    const auto exe = client_dir() / "KAVESK_MP.exe";
    write_file(exe, "#!/bin/sh\nd=\"$KAVESK_LAUNCH_PROGRESS_DIR\"\n" + body + "\n");
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  }

  // Starts the stand-in client as the launch starts the client: its file opened and held, and that very
  // file started.
  Result<std::unique_ptr<platform::ChildProcess>> start_client(platform::Platform& through) {
    const UniqueFd folder(::open(client_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd file(::open((client_dir() / "KAVESK_MP.exe").c_str(), O_RDONLY | O_CLOEXEC));
    platform::SpawnRequest request;
    request.program = client_dir() / "KAVESK_MP.exe";
    request.program_file = file.get();
    request.program_folder = folder.get();
    request.working_folder = folder.get();
    return through.spawn_detached(request);
  }
  Result<std::unique_ptr<platform::ChildProcess>> start_client() { return start_client(platform); }

  std::vector<std::filesystem::path> launch_dirs() {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(platform.temp)) {
      if (e.path().filename().string().starts_with("kavesk-launch-")) out.push_back(e.path());
    }
    return out;
  }

  std::vector<std::string> status_messages() {
    std::vector<std::string> out;
    for (const auto& e : events("launch:status")) out.push_back(e["message"]);
    return out;
  }

  // Waits (a bounded time) for the status event the client's progress makes.
  ::testing::AssertionResult wait_for_status(const std::string& message) {
    return test::eventually([&] {
      const auto seen = status_messages();
      return std::find(seen.begin(), seen.end(), message) != seen.end();
    });
  }

  // Each 200 ms cycle of the client's follow passes at once on the test's clock, with a short real
  // pause for the processes.
  launch::FollowClock fast_clock() {
    return {[this](std::chrono::milliseconds d, std::stop_token) {
              now += d;
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
              return true;
            },
            [this] { return now; }};
  }
  std::chrono::steady_clock::time_point now{};

  LocalHttpServer game_server;
  LocalHttpServer maker;
};

}  // namespace kavesk::test
