#pragma once
// The Linux backend of the OS layer. Each group of operations lives in a file of its own.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "core/unique_fd.hpp"
#include "platform/platform.hpp"

namespace kavesk::platform {

class PosixPlatform : public Platform {
 public:
  std::optional<std::string> env(std::string_view name) const override;
  Status remove_env(std::string_view name) override;
  std::uint32_t current_process_id() const override;
  fs::path temp_dir() const override;
  fs::path roaming_data_dir() const override;
  fs::path local_data_dir() const override;
  std::optional<fs::path> program_data_dir() const override;

  std::optional<std::uint64_t> free_space(const fs::path& path) const override;
  bool is_network_drive(const fs::path& path) const override;
  FolderOwnership folder_ownership(const fs::path& path) const override;

  Result<std::vector<ProcessEntry>> process_snapshot() const override;
  Status terminate_process(std::uint32_t pid) override;
  bool may_terminate_process(std::uint32_t pid) const override;
  Status stop_process(std::uint32_t pid) override;
  Status continue_process(std::uint32_t pid) override;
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

  Result<std::unique_ptr<InstallerFile>> create_installer_file(std::string_view name) const override;
  Result<std::optional<std::uint32_t>> run_and_wait(const InstallerFile& installer,
                                                    const std::vector<std::string>& args) override;
  Result<LauncherInstall> start_launcher_installer(const InstallerFile& installer,
                                                   const std::vector<std::string>& args) override;
  std::expected<std::string, SignatureFailure> authenticode_signer(const fs::path& file) override;

  Result<std::string> webview_runtime_version() override;

  Status open_with_desktop(std::string_view target) override;

  // The trust anchors of the Authenticode check; the system's CA store when none is set.
  std::optional<fs::path> authenticode_ca_file;
};

// Where this program's file is, read at start-up: an update replaces the file at that place, while
// the running process keeps the old one.
fs::path this_program_path();

// A program the launcher starts again and again as the player that came with it (its window program):
// judged once, held, and every start is of that very file, never of a name looked up again.
struct JudgedProgram {
  fs::path path;  // as it was asked for: the name it is started under
  UniqueFd folder;
  std::string name;  // in `folder`
  UniqueFd file;
};
// Opens and judges the program at the path: every folder of its way from the root, its own folder
// included, is root's or the user's and writable by no one else unless sticky (as /tmp), and the file
// passes the file rule (a regular file with one name, that no one else may write), root's or the
// user's. A link on the way or at the name counts only when the user or root made it. The failure
// says why, with the path.
Result<JudgedProgram> judge_program(const fs::path& path);

// Replaces this process with a new run of the program with these arguments (the first is the
// program's own name), once the file at the path passes judge_program. Gives the failure's text only
// when that fails.
Status restart_program(const fs::path& program, const std::vector<std::string>& args);

// A program started with one end of a new socket pair as its descriptor `child_fd`: this process's
// end, and the program's process. No other program this process starts inherits either end.
struct LinkedProgram {
  UniqueFd link;
  pid_t pid = -1;
};
// Changes to this process's environment for a program it starts: a variable given none is left out.
using EnvChanges = std::map<std::string, std::optional<std::string>>;
Result<LinkedProgram> start_linked_program(const JudgedProgram& program, const std::vector<std::string>& args,
                                           int child_fd, const EnvChanges& env = {});
// Runs a program and waits for it: its exit code, 128 + the signal when it was killed.
Result<int> run_program(const JudgedProgram& program, const std::vector<std::string>& args,
                        const EnvChanges& env = {});
// The same for a command of the system, looked for on PATH as a shell would.
Result<int> run_command(const std::string& command, const std::vector<std::string>& args);
// Gives a child of this process up to `wait` to end, then ends it, and reaps it.
void end_child(pid_t pid, std::chrono::steady_clock::duration wait);

}  // namespace kavesk::platform
