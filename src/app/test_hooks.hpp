#pragma once
// The test build's hooks. The window test's probe programs (tests/window) are the launcher's own entry,
// so the test sees the real start-up order, plus the few hooks it needs to watch the page from
// outside; each is asked for through the environment. Built only into those programs, which define
// KAVESK_PROBE_BUILD: the launcher that ships has none of this.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "account/session.hpp"
#include "commands/app.hpp"
#include "core/cancel.hpp"
#include "shell/remote/remote_shell.hpp"

namespace kavesk::probe {

// Answers a call of the test build's page that is the probes' own (the page sends itself events to see
// them arrive, and reports its findings); false leaves the call to the command table.
bool answer_call(App& app, const std::string& name, const nlohmann::json& args,
                 std::function<void(InvokeResult)>& respond);

// Whether the launcher's background work starts: the test can leave it out, so that nothing but the
// test sends events.
bool background_work();

// What the probes started must keep while the window runs.
struct Started {
  // A game download played by the slot alone, to see where a close sends the window.
  CancelSlot::Claim download;
  // A session that stands in for the stored one.
  std::optional<AuthSession> session;
};

// Starts what the environment asks for before the loop runs: events before the page exists, work
// that runs on and sends its progress, a child view over the page, a signed-in player, the client's
// and the game's hosts of the test's own, and scripts run in the page from a file.
Started start(App& app, RemoteShell& window);

}  // namespace kavesk::probe
