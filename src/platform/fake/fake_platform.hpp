#pragma once
// An in-memory OS layer for tests: every answer is a field the test sets, and every action is
// recorded for the test to look at. Thread-safe, since commands run on their own threads.

#include <map>
#include <mutex>

#include "platform/platform.hpp"

namespace kavesk::platform {

class FakePlatform : public Platform {
 public:
  // Folders default to sub-folders of `root`, which the test owns.
  explicit FakePlatform(fs::path root = fs::temp_directory_path());

  std::optional<std::string> env(std::string_view name) const override;
  fs::path temp_dir() const override;
  fs::path roaming_data_dir() const override;
  fs::path local_data_dir() const override;
  std::optional<fs::path> program_data_dir() const override;

  std::optional<std::uint64_t> free_space(const fs::path& path) const override;
  bool is_network_drive(const fs::path& path) const override;

  Result<std::vector<ProcessEntry>> process_snapshot() const override;
  Status terminate_process(std::uint32_t pid) override;
  bool may_terminate_process(std::uint32_t pid) const override;
  // Starts a real process (tests watch a stand-in client run), after recording the request.
  Result<std::unique_ptr<ChildProcess>> spawn_detached(const SpawnRequest& request) override;

  std::vector<TopWindow> top_level_windows() override;
  std::optional<std::uint64_t> foreground_window() override;
  bool bring_to_foreground(std::uint64_t window) override;
  void flash_window(std::uint64_t window, unsigned times) override;
  void show_window_async(std::uint64_t window, ShowCommand command) override;

  Result<std::optional<std::string>> read_credential(std::string_view target) override;
  Status write_credential(std::string_view target, std::string_view secret) override;
  Status delete_credential(std::string_view target) override;

  std::optional<std::string> read_registry_string(std::string_view key, std::string_view value) override;
  Status delete_registry_value(std::string_view key, std::string_view value) override;

  Status open_with_desktop(std::string_view target) override;

  // --- what the test sets
  mutable std::mutex mutex;
  std::map<std::string, std::string, std::less<>> environment;
  fs::path temp, roaming, local;
  std::optional<fs::path> program_data;
  std::optional<std::uint64_t> free_bytes = 100ull << 30;
  bool network_drive = false;
  std::vector<ProcessEntry> processes;
  std::optional<std::string> snapshot_error;
  std::vector<std::uint32_t> protected_pids;  // processes this user may not end
  std::map<std::string, std::string, std::less<>> credentials;
  std::optional<std::string> credential_error;  // every credential call fails with it when set
  // "KEY\\value" → text
  std::map<std::string, std::string, std::less<>> registry;
  std::optional<std::string> open_error;

  std::optional<std::string> spawn_error;
  std::vector<TopWindow> windows;
  std::optional<std::uint64_t> foreground;
  bool foreground_refused = false;

  // --- what the test reads
  std::vector<SpawnRequest> spawned;
  std::vector<std::uint64_t> flashed;
  std::vector<std::pair<std::uint64_t, ShowCommand>> show_requests;
  std::vector<std::string> opened;
  std::vector<std::uint32_t> terminated;
};

}  // namespace kavesk::platform
