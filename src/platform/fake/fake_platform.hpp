#pragma once
// An in-memory OS layer for tests: every answer is a field the test sets, and every action is
// recorded for the test to look at. Thread-safe, since commands run on their own threads.

#include <functional>
#include <map>
#include <mutex>

#include "platform/platform.hpp"

namespace kavesk::platform {

class FakePlatform : public Platform {
 public:
  // Folders default to sub-folders of `root`, which the test owns.
  explicit FakePlatform(fs::path root = fs::temp_directory_path());

  std::optional<std::string> env(std::string_view name) const override;
  Status remove_env(std::string_view name) override;
  std::uint32_t current_process_id() const override;
  fs::path temp_dir() const override;
  fs::path roaming_data_dir() const override;
  fs::path local_data_dir() const override;
  std::optional<fs::path> program_data_dir() const override;

  std::optional<std::uint64_t> free_space(const fs::path& path) const override;
  bool is_network_drive(const fs::path& path) const override;
  // Judged on the disk, as the backend judges it: the folders the tests make are real.
  FolderOwnership folder_ownership(const fs::path& path) const override;

  Result<std::vector<ProcessEntry>> process_snapshot() const override;
  Status terminate_process(std::uint32_t pid) override;
  bool may_terminate_process(std::uint32_t pid) const override;
  Status stop_process(std::uint32_t pid) override;
  Status continue_process(std::uint32_t pid) override;
  // Starts a real process as the backend does (tests watch a stand-in client run), after recording the
  // request.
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

  // A real file named `name` right in the temporary folder (no folder of its own), so a test can
  // plant things at its place; its path() is that place.
  Result<std::unique_ptr<InstallerFile>> create_installer_file(std::string_view name) const override;
  Result<std::optional<std::uint32_t>> run_and_wait(const InstallerFile& installer,
                                                    const std::vector<std::string>& args) override;
  Result<LauncherInstall> start_launcher_installer(const InstallerFile& installer,
                                                   const std::vector<std::string>& args) override;
  std::expected<std::string, SignatureFailure> authenticode_signer(const fs::path& file) override;

  Result<std::string> webview_runtime_version() override;

  Status open_with_desktop(std::string_view target) override;

  // A program the fake ran or started, with the bytes its file held at that moment (the file may
  // be gone by the time the test looks).
  struct ProgramRun {
    fs::path program;
    std::vector<std::string> args;
    std::optional<std::string> bytes;
  };

  // --- what the test sets
  mutable std::mutex mutex;
  std::map<std::string, std::string, std::less<>> environment;
  fs::path temp, roaming, local;
  std::optional<fs::path> program_data;
  std::optional<std::uint64_t> free_bytes = 100ull << 30;
  // Runs at each free-space query (outside the lock): a test's way to act in the middle of an operation.
  std::function<void(const fs::path&)> on_free_space;
  // Runs after each judgement of a folder's ownership, with the path judged (outside the lock): a
  // test's way to change the disk right after a check.
  std::function<void(const fs::path&)> on_folder_ownership;
  // Runs at each environment query, with the name (outside the lock); the same for a test.
  std::function<void(std::string_view)> on_env;
  // Runs as a program is about to be started, after the request is recorded (outside the lock).
  std::function<void(const SpawnRequest&)> on_spawn;
  bool network_drive = false;
  std::vector<ProcessEntry> processes;
  // The machine's own processes in place of `processes`, and real ends (still recorded), for a test
  // that follows the processes a real program starts.
  bool real_processes = false;
  std::optional<std::string> snapshot_error;
  std::vector<std::uint32_t> protected_pids;  // processes this user may not end
  std::map<std::string, std::string, std::less<>> credentials;
  std::optional<std::string> credential_error;  // every credential call fails with it when set
  // "KEY\\value" → text
  std::map<std::string, std::string, std::less<>> registry;
  std::optional<std::string> open_error;
  std::uint32_t process_id = 4242;
  std::optional<std::string> remove_env_error;
  // Answers of run_and_wait in turn; an exit code of 0 once they run out.
  std::vector<Result<std::optional<std::uint32_t>>> run_answers;
  // What an installer run by run_and_wait does to the machine, before its answer.
  std::function<void()> installer_effect;
  std::optional<std::string> start_error;
  // What the launcher's installer does once started.
  LauncherInstall launcher_install = LauncherInstall::needs_launcher_gone;
  std::expected<std::string, SignatureFailure> signer = "Microsoft Corporation";
  // Answers of the web engine check in turn; the last one repeats.
  std::vector<Result<std::string>> webview_answers{std::string("1.0")};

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
  std::vector<std::uint32_t> stopped;    // stop_process
  std::vector<std::uint32_t> continued;  // continue_process
  std::vector<ProgramRun> ran;           // run_and_wait
  std::vector<ProgramRun> started;       // start_launcher_installer
  std::vector<fs::path> signature_checked;
  int webview_checks = 0;
};

}  // namespace kavesk::platform
