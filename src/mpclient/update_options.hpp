#pragma once
// What the client update takes from its surroundings besides the folder and the settings: where the
// manifest's trust comes from, how it connects, and how it waits between retries. The launcher runs
// with the defaults; tests put their own signing key and a sleep that does not wait.

#include "core/cancel.hpp"
#include "mpclient/manifest.hpp"

namespace kavesk::mpclient {

struct ClientUpdateOptions {
  ManifestFetchOptions manifest;
  // The package download's retry waits and the install's access-denied waits.
  Sleeper sleep = sleep_for;
};

}  // namespace kavesk::mpclient
