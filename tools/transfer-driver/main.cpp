// Runs the launcher's real download code once, for the transfer benchmark (bench/transfer):
//   kavesk-transfer-driver game BASE_URL LIST_PATH SIZE ETAG TARGET_FILE
//   kavesk-transfer-driver client URL SHA256 CLIENT_DIR
// Exits 0 when the download completed, 1 with the player's text on stderr otherwise.

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "core/files.hpp"
#include "core/io_error.hpp"
#include "game/transfer.hpp"
#include "mpclient/package_download.hpp"
#include "net/transfer.hpp"

namespace {

using namespace kavesk;

// Prints "cancelled" for a cancellation, otherwise the text the failure carries.
void report(const Failure& failure) {
  std::cerr << (is_cancelled(failure) ? std::string("cancelled") : std::get<std::string>(failure)) << '\n';
}

// Fetches one game file: argv[2] is the base URL, argv[3] the list path, argv[4] the size
// (std::stoull throws on text that is not a number), argv[5] the ETag and argv[6] the target file.
int run_game(char** argv) {
  const net::HttpClient client(net::download_client_options());
  const std::filesystem::path target = argv[6];
  // The partial download is written to the target path with game::PART_FILE_SUFFIX appended.
  game::FileTransfer transfer{game::Object{argv[3], std::stoull(argv[4]), argv[5]}, target,
                              target.string() + std::string(game::PART_FILE_SUFFIX), 0};
  game::DownloadCounters counters;
  const game::TransferContext context{client, argv[2], sleep_for, {}};
  if (auto done = game::transfer_game_file(transfer, context, counters); !done) {
    report(done.error());
    return 1;
  }
  return 0;
}

// Fetches the client package from argv[2], to be checked against the SHA-256 in argv[3], with a
// staging folder beside CLIENT_DIR.
int run_client(char** argv) {
  const std::filesystem::path dir = argv[4];
  auto target = mpclient::package_target(1, argv[3], {argv[2]});
  // Creating the parent first lets open_folder succeed even when CLIENT_DIR's parent did not
  // exist.
  std::filesystem::create_directories(dir.parent_path());
  auto parent = open_folder(dir.parent_path());
  if (!parent) {
    report(Failure(io_error_text(parent.error())));
    return 1;
  }
  const auto staging = mpclient::claim_staging_folder(parent->get(), 1);
  if (!staging) {
    report(staging.error());
    return 1;
  }
  // The download writes into the claimed staging folder, which is removed afterwards whether the
  // download succeeded or not.
  target.staging_folder = staging->folder.get();
  const auto done = mpclient::download_client_package(std::nullopt, target, {}, {});
  (void)remove_own_folder(*staging);
  if (!done) {
    report(done.error());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong mode or argument count exits 2; "game" needs six arguments (argc 7), "client" three
  // (argc 5).
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "game" && argc == 7) return run_game(argv);
  if (mode == "client" && argc == 5) return run_client(argv);
  std::cerr << "usage: kavesk-transfer-driver game BASE_URL LIST_PATH SIZE ETAG TARGET_FILE\n"
               "       kavesk-transfer-driver client URL SHA256 CLIENT_DIR\n";
  return 2;
}
