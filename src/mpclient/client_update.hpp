#pragma once
// Whether the installed client must be updated, repaired or left alone, and the update itself: fetch
// the package, install it, clean up, record the build. The install and verify commands, the
// background task and the launch all decide the same way, one at a time under the client gate.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/cancel.hpp"
#include "core/events.hpp"
#include "core/gate.hpp"
#include "core/json_record.hpp"
#include "core/progress.hpp"
#include "core/result.hpp"
#include "mpclient/manifest.hpp"
#include "mpclient/package_download.hpp"
#include "mpclient/update_options.hpp"
#include "platform/platform.hpp"

namespace kavesk::mpclient {

// local-build.json in the client folder: a build made on this machine by the client's developers.
// The launcher only reads it.
struct LocalBuild {
  std::uint64_t throughBuild = 0;  // stands for every server build up to this one
  std::string executableSha256;    // of KAVESK_MP.exe
  std::string glueSha256;          // of glue.dll

  static Result<LocalBuild> read(const json::Json& value);
};

// The decision reads the client folder through the descriptor the update opened (open_client_folder;
// -1 while there is none), each file as open_players_file_below opens it: a file that is missing, not
// a regular file or not reached through folders of the player's is one to fetch.

// The folder holds a local build that stands for the server's build, with its two files unchanged.
bool local_build_matches(int client_folder, std::uint64_t build);

bool any_indexed_file_missing(const std::vector<IndexedFile>& files, int client_folder);
bool any_required_client_file_missing(int client_folder);

// The index entries to fetch: with `quick`, the files that are not there; otherwise also those whose
// size or digest is wrong (a file that cannot be read is one to fetch, so the choice never fails).
// None when every entry needs fetching: then the whole package is cheaper.
std::optional<std::vector<IndexedFile>> select_files_to_fetch(const std::vector<IndexedFile>& files,
                                                              int client_folder, bool quick);

// What the decision asks for: none when the client is fine as it is, else an update that fetches
// everything out of date (quick false, the build is recorded afterwards) or only what is missing.
struct UpdateNeeded {
  bool quick = false;
};
Result<std::optional<UpdateNeeded>> client_update_decision(const ClientManifest& manifest, int client_folder,
                                                           std::uint64_t recorded_build, bool verify);

// What the client update works with: the OS layer, the state, the page's events, the gate that
// serialises every change of the client, and how it reaches and trusts the maker's download host.
struct ClientServices {
  platform::Platform& platform;
  AppState& state;
  EventSink& events;
  Gate& install_gate;
  const ClientUpdateOptions& options;
};

// Every road of the client update gives its failure as the player's text (client_update_error_text).

// The install and verify commands and the background task: waits for the client gate (or the
// cancel), decides, updates with "redm:download:progress" events. Gives the number of files fetched;
// a cancel ends it as Cancelled.
Cancellable<std::uint64_t> install_client(const ClientServices& client, bool verify,
                                          std::stop_token cancel = {});

// Checks for a new client build now and every 30 minutes after, while no game runs (asking again
// every minute while one does). Ends when the token is cancelled.
void background_client_update(const ClientServices& client, std::stop_token stop,
                              const Sleeper& sleep = sleep_for);

// The launch's client update: the same road as the install command, with the launch's cancel raced
// against the gate, the manifest and the download, and its percents going to the launch's status
// instead of the download event. A cancel ends it as Cancelled.
CancellableStatus client_update_step(const ClientServices& client, std::stop_token cancel,
                                     const PercentSink& progress);

}  // namespace kavesk::mpclient
