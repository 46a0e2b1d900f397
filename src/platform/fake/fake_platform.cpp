/*
 * FakePlatform answers platform calls from fields the caller sets and records calls in lists, with
 * one mutex guarding that shared state. Many calls check an optional error field first and fail
 * with its text; queued answers for run_and_wait and webview_runtime_version are used front first.
 * Some calls reach the real system: installer files are created on disk under the root's tmp
 * folder, folder ownership is judged on disk, spawn_detached always goes to PosixPlatform, and the
 * process calls do so when real_processes is set. The on_env, on_free_space, on_folder_ownership
 * and on_spawn hooks run without the mutex held, while installer_effect runs with it held.
 */
#include "platform/fake/fake_platform.hpp"

#include <algorithm>

#include "platform/posix/installer_file.hpp"
#include "platform/posix/ownership.hpp"
#include "platform/posix/posix_platform.hpp"

namespace kavesk::platform {
namespace {
// What the installer held when it was run, read the way the backend runs it: from the open file.
std::optional<std::string> installer_bytes(const InstallerFile& installer) {
  // Read from the open file, so the record holds what the file held when it was run; none when it
  // cannot be read.
  const auto bytes = installer.contents();
  if (!bytes) return std::nullopt;
  return std::string(*bytes);
}

// Key and value are joined with a backslash into one map key: "K" and "V" give "K\V".
std::string registry_name(std::string_view key, std::string_view value) {
  return std::string(key) + "\\" + std::string(value);
}
}  // namespace

// The three folders are only paths under root; nothing is created here.
FakePlatform::FakePlatform(fs::path root)
    : temp(root / "tmp"), roaming(root / "roaming"), local(root / "local") {}

std::optional<std::string> FakePlatform::env(std::string_view name) const {
  // The hook runs before the mutex is taken.
  if (on_env) on_env(name);
  std::lock_guard lock(mutex);
  const auto it = environment.find(name);
  if (it == environment.end()) return std::nullopt;
  return it->second;
}

Status FakePlatform::remove_env(std::string_view name) {
  std::lock_guard lock(mutex);
  if (remove_env_error) return fail(*remove_env_error);
  // Removing a name that is not set still succeeds.
  if (const auto it = environment.find(name); it != environment.end()) environment.erase(it);
  return {};
}

std::uint32_t FakePlatform::current_process_id() const {
  return process_id;
}

Result<std::unique_ptr<InstallerFile>> FakePlatform::create_installer_file(std::string_view name) const {
  auto file = DescriptorInstallerFile::create(temp, name, false, DescriptorInstallerFile::Naming::location);
  if (!file) return fail(file.error());
  return std::unique_ptr<InstallerFile>(std::move(*file));
}

Result<std::optional<std::uint32_t>> FakePlatform::run_and_wait(const InstallerFile& installer,
                                                                const std::vector<std::string>& args) {
  std::lock_guard lock(mutex);
  // Recorded, and the effect run, before the answer is chosen; every run succeeds.
  ran.push_back({installer.path(), args, installer_bytes(installer)});
  if (installer_effect) installer_effect();
  // Without queued answers the exit code is 0; otherwise each answer is used once, in order.
  if (run_answers.empty()) return std::optional<std::uint32_t>(0);
  auto answer = run_answers.front();
  run_answers.erase(run_answers.begin());
  return answer;
}

Result<LauncherInstall> FakePlatform::start_launcher_installer(const InstallerFile& installer,
                                                               const std::vector<std::string>& args) {
  std::lock_guard lock(mutex);
  // The start is recorded even when start_error then fails it.
  started.push_back({installer.path(), args, installer_bytes(installer)});
  if (start_error) return fail(*start_error);
  return launcher_install;
}

std::expected<std::string, SignatureFailure> FakePlatform::authenticode_signer(const fs::path& file) {
  std::lock_guard lock(mutex);
  signature_checked.push_back(file);
  // Every file gets the same answer, and each checked path is recorded.
  return signer;
}

Result<std::string> FakePlatform::webview_runtime_version() {
  std::lock_guard lock(mutex);
  ++webview_checks;
  // The last queued answer is never removed, so it repeats for every later check.
  auto answer = webview_answers.front();
  if (webview_answers.size() > 1) webview_answers.erase(webview_answers.begin());
  return answer;
}

fs::path FakePlatform::temp_dir() const {
  return temp;
}
fs::path FakePlatform::roaming_data_dir() const {
  return roaming;
}
fs::path FakePlatform::local_data_dir() const {
  return local;
}
std::optional<fs::path> FakePlatform::program_data_dir() const {
  return program_data;
}

std::optional<std::uint64_t> FakePlatform::free_space(const fs::path& path) const {
  // The hook runs before the mutex is taken.
  if (on_free_space) on_free_space(path);
  std::lock_guard lock(mutex);
  return free_bytes;
}

bool FakePlatform::is_network_drive(const fs::path&) const {
  // Every path gets the same answer.
  return network_drive;
}

FolderOwnership FakePlatform::folder_ownership(const fs::path& path) const {
  const auto judged = folder_ownership_on_disk(path);
  // The hook runs after the disk has been judged.
  if (on_folder_ownership) on_folder_ownership(path);
  return judged;
}

Result<std::vector<ProcessEntry>> FakePlatform::process_snapshot() const {
  std::lock_guard lock(mutex);
  // snapshot_error is checked before real_processes, so it fails real snapshots too.
  if (snapshot_error) return fail(*snapshot_error);
  if (real_processes) return PosixPlatform().process_snapshot();
  return processes;
}

Status FakePlatform::terminate_process(std::uint32_t pid) {
  std::lock_guard lock(mutex);
  // Recorded in both modes; the in-memory mode drops every entry with that pid.
  terminated.push_back(pid);
  if (real_processes) return PosixPlatform().terminate_process(pid);
  std::erase_if(processes, [pid](const ProcessEntry& p) { return p.pid == pid; });
  return {};
}

Status FakePlatform::stop_process(std::uint32_t pid) {
  std::lock_guard lock(mutex);
  stopped.push_back(pid);
  if (real_processes) return PosixPlatform().stop_process(pid);
  // Marks each entry with that pid as stopped and leaves the others as they were.
  for (auto& p : processes) p.stopped = p.stopped || p.pid == pid;
  return {};
}

Status FakePlatform::continue_process(std::uint32_t pid) {
  std::lock_guard lock(mutex);
  continued.push_back(pid);
  if (real_processes) return PosixPlatform().continue_process(pid);
  // Clears stopped only on the entries with that pid.
  for (auto& p : processes) p.stopped = p.stopped && p.pid != pid;
  return {};
}

bool FakePlatform::may_terminate_process(std::uint32_t pid) const {
  std::lock_guard lock(mutex);
  // Any pid not listed in protected_pids may be terminated.
  return std::find(protected_pids.begin(), protected_pids.end(), pid) == protected_pids.end();
}

Result<std::unique_ptr<ChildProcess>> FakePlatform::spawn_detached(const SpawnRequest& request) {
  {
    // The lock is released at the end of this scope, before on_spawn and the real spawn run.
    std::lock_guard lock(mutex);
    spawned.push_back(request);
    if (spawn_error) return fail(*spawn_error);
  }
  if (on_spawn) on_spawn(request);
  return PosixPlatform().spawn_detached(request);
}

std::vector<TopWindow> FakePlatform::top_level_windows() {
  std::lock_guard lock(mutex);
  return windows;
}

std::optional<std::uint64_t> FakePlatform::foreground_window() {
  std::lock_guard lock(mutex);
  return foreground;
}

bool FakePlatform::bring_to_foreground(std::uint64_t window) {
  std::lock_guard lock(mutex);
  // A refusal leaves the foreground window unchanged.
  if (foreground_refused) return false;
  foreground = window;
  return true;
}

void FakePlatform::flash_window(std::uint64_t window, unsigned) {
  std::lock_guard lock(mutex);
  flashed.push_back(window);
}

// Like the desktop, the request lands a little later: the window shows from the next look on.
void FakePlatform::show_window_async(std::uint64_t window, ShowCommand command) {
  std::lock_guard lock(mutex);
  show_requests.emplace_back(window, command);
  // Whatever the command, each window with that id becomes visible and not minimized; the command
  // itself is only recorded.
  for (auto& w : windows) {
    if (w.id == window) {
      w.visible = true;
      w.minimized = false;
    }
  }
}

Result<std::optional<std::string>> FakePlatform::read_credential(std::string_view target) {
  std::lock_guard lock(mutex);
  if (credential_error) return fail(*credential_error);
  const auto it = credentials.find(target);
  // An unknown target succeeds with no value, unlike credential_error, which fails.
  if (it == credentials.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

Status FakePlatform::write_credential(std::string_view target, std::string_view secret) {
  std::lock_guard lock(mutex);
  if (credential_error) return fail(*credential_error);
  // An existing secret for the target is overwritten.
  credentials.insert_or_assign(std::string(target), std::string(secret));
  return {};
}

Status FakePlatform::delete_credential(std::string_view target) {
  std::lock_guard lock(mutex);
  if (credential_error) return fail(*credential_error);
  // Deleting a target that does not exist still succeeds.
  credentials.erase(std::string(target));
  return {};
}

std::optional<std::string> FakePlatform::read_registry_string(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex);
  const auto it = registry.find(registry_name(key, value));
  if (it == registry.end()) return std::nullopt;
  return it->second;
}

Status FakePlatform::delete_registry_value(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex);
  // Deleting a value that is not there still succeeds.
  registry.erase(registry_name(key, value));
  return {};
}

Status FakePlatform::open_with_desktop(std::string_view target) {
  std::lock_guard lock(mutex);
  // open_error is checked before recording, so failed opens are not listed in opened.
  if (open_error) return fail(*open_error);
  opened.emplace_back(target);
  return {};
}

}  // namespace kavesk::platform
