#pragma once
// Fetching a client build into the staging folder: the whole package archive (resumable), or single
// files of it through byte ranges when the manifest's file index allows. Package addresses are tried
// in order; what was fetched is verified before it counts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/files.hpp"
#include "core/progress.hpp"
#include "core/result.hpp"
#include "mpclient/client_folder.hpp"
#include "mpclient/manifest.hpp"

namespace kavesk::mpclient {

// The files to fetch by range, with the archive length every ranged reply must name.
struct RangedFetch {
  std::uint64_t package_size = 0;
  std::vector<IndexedFile> files;
};

// The bound of an archive whose size the manifest does not state (its file index is optional): the
// archive and the files it unpacks to share the room a new client folder asks for, and unpacked
// files never take fewer bytes than the archive, so more than half that room is no client package.
inline constexpr std::uint64_t UNSTATED_PACKAGE_LIMIT = NEW_CLIENT_SPACE / 2;

// What to fetch and where it goes.
struct PackageTarget {
  std::uint64_t build = 0;
  std::string digest;             // the manifest's SHA-256 of the whole archive
  std::vector<std::string> urls;  // client_package_urls
  // The staging folder, open (claim_staging_folder): the package is downloaded, hashed and unpacked
  // inside it through this descriptor, whatever its name holds meanwhile. Not owned.
  int staging_folder = -1;
  // The archive's size as the signed manifest's file index gives it: the file never grows past it.
  std::optional<std::uint64_t> size;
  // Without a stated size the file never grows past this.
  std::uint64_t unstated_size_limit = UNSTATED_PACKAGE_LIMIT;
  // The bytes free on the client folder's volume; none when the system does not say. Unset: room is
  // not checked.
  std::function<std::optional<std::uint64_t>()> free_space;
  // The bytes the package unpacks to, as the file index's sizes add up: more is refused.
  std::optional<std::uint64_t> unpacked_size;
};

// What a build's package is, and where its addresses are.
PackageTarget package_target(std::uint64_t build, std::string digest, std::vector<std::string> urls);

// A staging folder of this update's own: a new private folder in the client folder's parent (given
// open) named "KAVESK_MP.staging-{build}-" and random characters, held open from its creation, so
// that nothing another user put or puts beside the client folder is ever written through. The
// staging folders that interrupted updates left go first; anything else there, whatever its name, is
// left.
Result<OwnFolder> claim_staging_folder(int parent, std::uint64_t build);

// Fetches (by range when `ranged` is given, else the whole archive), verifies and extracts into the
// staging folder. What is fetched goes to a file in the staging folder that has no name: only its
// descriptor reaches it, and the archive is hashed through that descriptor and unpacked from it. A
// cancel ends it where it stands, as Cancelled.
CancellableStatus download_client_package(const std::optional<RangedFetch>& ranged,
                                          const PackageTarget& target, const PercentSink& progress,
                                          std::stop_token cancel = {}, Sleeper sleep = sleep_for);

}  // namespace kavesk::mpclient
