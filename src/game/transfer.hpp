#pragma once
// One file of the game file list, from the storage mirror to its place in the download's work
// folder: continued from the part file's length, proven to be the listed version of the object,
// appended chunk by chunk, and given its final name when complete. Connection trouble is retried
// with growing waits that start over whenever an attempt brought data.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/result.hpp"
#include "game/game_files.hpp"
#include "net/http.hpp"

namespace kavesk::game {

namespace fs = std::filesystem;

// Shared between the running download and its progress ticks (another thread).
struct DownloadCounters {
  std::atomic<std::uint64_t> downloaded{0};  // bytes of the game on disk
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> retrying{false};  // a failed attempt is waiting to try again
};

struct FileTransfer {
  Object entry;
  fs::path target;  // the file's place in the work folder
  fs::path part;    // where it grows until complete
  std::uint64_t planned_bytes = 0;
};

inline constexpr std::string_view PART_FILE_SUFFIX = ".kavesk-part";

using std::chrono::seconds;
inline constexpr std::array<std::chrono::milliseconds, 9> GAME_RETRY_DELAYS = {
    seconds(1),  seconds(2),  seconds(4),  seconds(8), seconds(15),
    seconds(30), seconds(60), seconds(60), seconds(60)};

// "https://{host}/{bucket}/game/" from the deployment values.
std::string storage_base_url();
// The base followed by the list path's parts, each percent-encoded as a URL path segment.
std::string game_file_url(std::string_view base_url, std::string_view list_path);

struct TransferContext {
  const net::HttpClient& client;
  std::string base_url;
  Sleeper sleep = sleep_for;
  std::stop_token cancel;  // the pause: ends the transfer where it stands
};

// The file in place, its failure's text, or Cancelled when the pause ended it.
CancellableStatus transfer_game_file(const FileTransfer& transfer, const TransferContext& context,
                                     DownloadCounters& counters);

}  // namespace kavesk::game
