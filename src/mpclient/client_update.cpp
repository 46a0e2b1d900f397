#include "mpclient/client_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "clientenv/client_dir.hpp"
#include "clientenv/folders.hpp"
#include "clientenv/processes.hpp"
#include "core/files.hpp"
#include "core/io_error.hpp"
#include "core/settings.hpp"
#include "mpclient/extraction.hpp"
#include "mpclient/package_download.hpp"
#include "mpclient/staged_install.hpp"
#include "mpclient/update_error.hpp"

namespace kavesk::mpclient {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view SERVER_BEHIND = "Сервер обновлений временно отдаёт прошлую сборку";
constexpr auto GAME_RUNNING_RECHECK = 60s;
constexpr auto CHECK_INTERVAL = 1800s;

bool regular_file_in(int folder, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

// --- the client's files as the decision reads them: through the client folder the update opened

bool regular_client_file(int client_folder, const fs::path& relative) {
  return open_players_file_below(client_folder, relative).has_value();
}

// The client folder's sub-folders are judged once for a whole pass over the index, not for each file.
bool players_file_in(clientenv::FolderPass& pass, const fs::path& relative) {
  return pass.file(relative).has_value();
}

bool digest_matches(int file, std::string_view digest) {
  auto actual = sha256_of_file(file);
  return actual && same_digest(*actual, digest);
}

bool client_file_matches_digest(int client_folder, const fs::path& relative, std::string_view digest) {
  const auto file = open_players_file_below(client_folder, relative);
  return file && digest_matches(file->get(), digest);
}

bool indexed_file_needs_fetch(const IndexedFile& entry, clientenv::FolderPass& pass) {
  const auto file = pass.file(fs::path(entry.path));
  struct stat info {};
  if (!file || ::fstat(file->get(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) != entry.size)
    return true;
  return !digest_matches(file->get(), entry.sha256);
}

std::optional<LocalBuild> read_local_build(int client_folder) {
  const auto file = open_players_file_below(client_folder, "local-build.json");
  if (!file) return std::nullopt;
  auto bytes = read_whole_file(file->get());
  if (!bytes) return std::nullopt;
  auto parsed = json::parse_strict(*bytes);
  if (!parsed) return std::nullopt;
  auto record = LocalBuild::read(*parsed);
  if (!record) return std::nullopt;
  return *record;
}

std::optional<UpdateNeeded> check_missing(const ClientManifest& manifest, int client_folder) {
  const bool missing = manifest.fileIndex ? any_indexed_file_missing(manifest.fileIndex->files, client_folder)
                                          : any_required_client_file_missing(client_folder);
  if (!missing) return std::nullopt;
  return UpdateNeeded{.quick = true};
}

// --- the steps every caller shares, under the gate

bool developer_keeps_own_client(const ClientServices& client) {
  return settings_snapshot(client.state).developerMode && clientenv::client_present(client.platform);
}

Cancellable<ClientManifest> fetch_manifest(const ClientServices& client, std::stop_token cancel) {
  ManifestFetchOptions options = client.options.manifest;
  options.cancel = cancel;
  return fetch_client_manifest(client.platform, options);
}

struct PendingUpdate {
  ClientManifest manifest;
  fs::path client_dir;
  ClientFolder client;  // what the decision read, and the update then works through
  bool quick = false;
};

// Fetches the manifest and decides; none when there is nothing to do. The client folder is opened
// once, right after its check by path, and judged again as it is opened: the decision reads it, and
// the update works, through that open folder, so a name swapped since the check leads nowhere.
Cancellable<std::optional<PendingUpdate>> pending_update(const ClientServices& client, bool verify,
                                                         std::stop_token cancel) {
  if (!verify && developer_keeps_own_client(client)) return std::nullopt;
  auto manifest = fetch_manifest(client, cancel);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  fs::path client_dir = clientenv::current_client_dir(client.platform);
  if (auto own = clientenv::ensure_players_client_folder(client.platform, client_dir); !own)
    return fail(own.error());
  // What the install would find first (no parent, a parent that cannot be made) is found before
  // anything is decided, and told as the install's.
  auto folder = open_client_folder(client_dir);
  if (!folder) return fail(map_install_error(folder.error()));
  const auto recorded = settings_snapshot(client.state).clientBuild;
  auto needed = client_update_decision(*manifest, folder->folder.get(), recorded, verify);
  if (!needed) return fail(needed.error());
  if (!*needed) return std::nullopt;
  return PendingUpdate{std::move(*manifest), std::move(client_dir), std::move(*folder), (*needed)->quick};
}

PackageTarget target_for(const ClientServices& client, const PendingUpdate& update, int staging) {
  const auto build = update.manifest.build;
  PackageTarget target =
      package_target(build, update.manifest.sha256,
                     client_package_urls(client.platform, build, client.options.manifest.hosts));
  target.staging_folder = staging;
  if (const auto& index = update.manifest.fileIndex) {
    target.size = index->packageSize;
    target.unpacked_size = unpacked_size(*index);
  }
  target.free_space = [&platform = client.platform, dir = update.client_dir] {
    return clientenv::free_space(platform, dir);
  };
  return target;
}

// Nothing of an attempt stays, whatever it gave and wherever its staging folder's name went: what
// is in the folder goes through the descriptor held from its creation.
struct AttemptLeftovers {
  const OwnFolder& staging;

  ~AttemptLeftovers() { (void)remove_own_folder(staging); }
};

// "client-{build}.zip" and "client-{build}.zip.download": where earlier launchers kept the package
// and its part file, in the client folder.
bool earlier_package_file(std::string_view name) {
  if (!name.starts_with("client-")) return false;
  name.remove_prefix(7);
  if (name.ends_with(".zip.download")) {
    name.remove_suffix(13);
  } else if (name.ends_with(".zip")) {
    name.remove_suffix(4);
  } else {
    return false;
  }
  return !name.empty() && std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; });
}

// Once a build is installed, what earlier launchers left of their downloads in the client folder is of
// no use (a download there was never resumed from an earlier run). Only files go, never a folder or
// a link of that name.
void remove_earlier_package_files(const ClientFolder& client) {
  if (!client.folder) return;
  const auto names = names_at(client.folder.get());
  if (!names) return;
  for (const auto& name : *names) {
    if (earlier_package_file(name) && regular_file_in(client.folder.get(), name))
      (void)::unlinkat(client.folder.get(), name.c_str(), 0);
  }
}

// The files to fetch by range; none: the whole package.
Cancellable<std::optional<RangedFetch>> files_to_fetch(const PendingUpdate& update, std::stop_token cancel) {
  const auto& index = update.manifest.fileIndex;
  if (!index) return std::nullopt;
  auto selected = select_files_to_fetch(index->files, update.client.folder.get(), update.quick);
  if (cancel.stop_requested()) return cancelled();
  if (!selected) return std::nullopt;
  return RangedFetch{index->packageSize, std::move(*selected)};
}

// An empty selection fetches nothing, so there is nothing to install.
bool brings_files(const std::optional<RangedFetch>& ranged) {
  return !ranged || !ranged->files.empty();
}

// The files fetched by range, or the index's entry count for a whole package.
std::uint64_t fetched_count(const PendingUpdate& update, const std::optional<RangedFetch>& ranged) {
  if (ranged) return ranged->files.size();
  return update.manifest.fileIndex ? update.manifest.fileIndex->files.size() : 0;
}

Status record_build(const ClientServices& client, std::uint64_t build) {
  return update_settings(client.state, client.platform,
                         [build](LauncherSettings& s) { s.clientBuild = build; });
}

// The update, in its order: the game closed, the files chosen, the download into a staging folder of
// its own, the game still closed, the install, the build recorded. The client folder and its parent
// the decision opened are worked through to the end.
Cancellable<std::uint64_t> run_update(const ClientServices& client, PendingUpdate& update,
                                      const PercentSink& progress, std::stop_token cancel) {
  if (auto closed = clientenv::ensure_game_closed(client.platform); !closed) return fail(closed.error());
  progress(0);
  auto ranged = files_to_fetch(update, cancel);
  if (!ranged) return std::unexpected(std::move(ranged.error()));
  const auto build = update.manifest.build;
  // Found before anything is downloaded, and told as the install's.
  if (auto fit = refuse_volume_root(update.client_dir); !fit) return fail(map_install_error(fit.error()));
  auto staging = claim_staging_folder(update.client.parent.get(), build);
  if (!staging) return fail(staging.error());
  const PackageTarget target = target_for(client, update, staging->folder.get());
  const AttemptLeftovers leftovers{*staging};

  auto downloaded = download_client_package(*ranged, target, progress, cancel, client.options.sleep);
  if (!downloaded) return std::unexpected(std::move(downloaded.error()));
  if (auto closed = clientenv::ensure_game_closed(client.platform); !closed) return fail(closed.error());
  if (brings_files(*ranged)) {
    if (auto installed = install_staged_client(*staging, update.client, build, client.options.sleep);
        !installed)
      return fail(map_install_error(installed.error()));
  } else {
    remove_earlier_backups(update.client);
  }
  remove_earlier_package_files(update.client);
  if (!update.quick) {
    if (auto recorded = record_build(client, build); !recorded) return fail(recorded.error());
  }
  progress(100);
  return fetched_count(update, *ranged);
}

// Waits for the client gate (or the cancel), decides, updates.
Cancellable<std::uint64_t> decide_and_update(const ClientServices& client, bool verify,
                                             const PercentSink& progress, std::stop_token cancel) {
  const auto permit = client.install_gate.acquire(cancel);
  if (!permit) return cancelled();
  auto update = pending_update(client, verify, cancel);
  if (!update) return std::unexpected(std::move(update.error()));
  if (!*update) return 0;
  return run_update(client, **update, progress, cancel);
}

// Every caller's road, its failure told in the player's words.
Cancellable<std::uint64_t> update_client(const ClientServices& client, bool verify,
                                         const PercentSink& progress, std::stop_token cancel) {
  auto updated = decide_and_update(client, verify, progress, cancel);
  if (!updated && !is_cancelled(updated.error()))
    return fail(client_update_error_text(std::get<std::string>(updated.error())));
  return updated;
}

PercentSink download_progress_event(EventSink& events) {
  return [&events](std::uint8_t percent) { events.emit(events::client_download_progress, percent); };
}

}  // namespace

Result<LocalBuild> LocalBuild::read(const json::Json& value) {
  LocalBuild record;
  json::RecordReader reader(value, "LocalBuild", {"throughBuild", "executableSha256", "glueSha256"});
  reader.required("throughBuild", record.throughBuild)
      .required("executableSha256", record.executableSha256)
      .required("glueSha256", record.glueSha256);
  return reader.finish(std::move(record));
}

bool local_build_matches(int client_folder, std::uint64_t build) {
  const auto local = read_local_build(client_folder);
  if (!local || local->throughBuild < build) return false;
  return client_file_matches_digest(client_folder, "KAVESK_MP.exe", local->executableSha256) &&
         client_file_matches_digest(client_folder, "glue.dll", local->glueSha256);
}

bool any_indexed_file_missing(const std::vector<IndexedFile>& files, int client_folder) {
  clientenv::FolderPass pass(client_folder);
  for (const auto& entry : files) {
    if (!players_file_in(pass, fs::path(entry.path))) return true;
  }
  return false;
}

bool any_required_client_file_missing(int client_folder) {
  clientenv::FolderPass pass(client_folder);
  for (const auto name : REQUIRED_CLIENT_FILES) {
    if (!players_file_in(pass, fs::path(name))) return true;
  }
  return false;
}

std::optional<std::vector<IndexedFile>> select_files_to_fetch(const std::vector<IndexedFile>& files,
                                                              int client_folder, bool quick) {
  clientenv::FolderPass pass(client_folder);
  std::vector<IndexedFile> kept;
  for (const auto& entry : files) {
    const bool fetch =
        quick ? !players_file_in(pass, fs::path(entry.path)) : indexed_file_needs_fetch(entry, pass);
    if (fetch) kept.push_back(entry);
  }
  if (kept.size() == files.size()) return std::nullopt;
  return kept;
}

Result<std::optional<UpdateNeeded>> client_update_decision(const ClientManifest& manifest, int client_folder,
                                                           std::uint64_t recorded_build, bool verify) {
  const platform::OwnershipJudgement judgement;
  const auto build = manifest.build;
  const UpdateNeeded full{.quick = false};
  const bool has_exe = regular_client_file(client_folder, "KAVESK_MP.exe");
  if (verify) {
    // A recorded build above the server's means the server lags behind; repairing would downgrade.
    if (recorded_build > build && has_exe) return fail(std::string(SERVER_BEHIND));
    return full;
  }
  if (local_build_matches(client_folder, build)) return check_missing(manifest, client_folder);
  if (recorded_build > build) {
    if (has_exe) return std::nullopt;
    return full;
  }
  if (recorded_build == build && client_folder >= 0 && clientenv::folder_has_client(client_folder))
    return check_missing(manifest, client_folder);
  return full;
}

Cancellable<std::uint64_t> install_client(const ClientServices& client, bool verify, std::stop_token cancel) {
  return update_client(client, verify, download_progress_event(client.events), cancel);
}

void background_client_update(const ClientServices& client, std::stop_token stop, const Sleeper& sleep) {
  for (;;) {
    while (clientenv::game_running(client.platform)) {
      if (!sleep(GAME_RUNNING_RECHECK, stop)) return;
    }
    // The outcome is nobody's business: the page saw the progress, and the next cycle tries again.
    if (clientenv::client_present(client.platform)) (void)install_client(client, false, stop);
    if (!sleep(CHECK_INTERVAL, stop)) return;
  }
}

CancellableStatus client_update_step(const ClientServices& client, std::stop_token cancel,
                                     const PercentSink& progress) {
  auto updated = update_client(client, false, progress, cancel);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

}  // namespace kavesk::mpclient
