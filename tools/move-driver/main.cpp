// Runs the launcher's move of the client folder once, for the move benchmark (bench/move):
//   kavesk-move-driver CLIENT_DIR TARGET_DIR
// The client folder is taken as the one the settings name (the settings themselves live where the
// environment's data folder is). Prints the seconds the move took; exits 0 when the client stands at
// the target and the old folder is gone, 1 with the player's text on stderr otherwise.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <vector>

#include "clientenv/folders.hpp"
#include "core/app_state.hpp"
#include "core/events.hpp"
#include "mpclient/client_move.hpp"
#include "platform/posix/posix_platform.hpp"

namespace {

// The machine's processes as the move sees them: none. Other work on a shared machine may run programs
// named as the game or the client, and the benchmark times the move, not the refusal.
class QuietMachine : public kavesk::platform::PosixPlatform {
 public:
  kavesk::Result<std::vector<kavesk::platform::ProcessEntry>> process_snapshot() const override { return {}; }
};

class NoPage : public kavesk::EventSink {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  using namespace kavesk;
  if (argc != 3) {
    std::cerr << "usage: kavesk-move-driver CLIENT_DIR TARGET_DIR\n";
    return 2;
  }
  QuietMachine platform;
  AppState state;
  NoPage page;
  clientenv::store_client_dir(std::filesystem::path(argv[1]));
  const auto start = std::chrono::steady_clock::now();
  const auto moved = mpclient::move_client_folder(platform, state, page, argv[2]);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!moved) {
    std::cerr << moved.error() << '\n';
    return 1;
  }
  if (!*moved) {
    std::cerr << "the old folder was not removed\n";
    return 1;
  }
  std::printf("%.6f\n", took.count());
  return 0;
}
