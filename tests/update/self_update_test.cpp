/*
 * Tests the launcher's self-update task against a local HTTP server that serves numbered feeds,
 * installers in several transfer shapes, and a feed that never ends. A fake platform records the
 * programs started, and a sleeper records every wait. The sleeper returns false at
 * UPDATE_INTERVAL, so each run of the task is one attempt. Tables of cases cover size and time
 * limits, refused signatures, the order in which endpoints are tried, and the conditions that make
 * the task wait before and after its download. The last tests check the pure pieces alone: the
 * version rule, semantic-version parsing, reading a feed document and verifying a signature.
 */
#include "update/self_update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "app/launcher_setup.hpp"
#include "platform/posix/posix_platform.hpp"
#include "support/app_fixture.hpp"
#include "support/env_override.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/minisign_signing.hpp"
#include "support/patience.hpp"

namespace kavesk::update {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using mpclient::test::MinisignKey;
namespace fs = std::filesystem;

// The configured form of the key: a whole minisign .pub file, comment line included, encoded as
// base64; the last test checks that the bare key line is refused.
std::string pubkey_file(const MinisignKey& key) {
  return mpclient::test::base64("untrusted comment: minisign public key\n" + key.public_key() + "\n");
}

std::string installer_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // A pattern of 23 letters that repeats: byte 0 and byte 23 are both 'A', and byte 24 is 'B'.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('A' + i % 23);
  return bytes;
}

// What a table of cases changes in a test's launcher.
struct Scene {
  // References, so a case that changes a Scene changes the fixture itself, even though Scene is
  // passed by value.
  App& app;
  platform::FakePlatform& platform;
  std::string& installer;
  SelfUpdateSettings& settings;
};

// A launcher at 2.1.7 whose feeds and installers are served by a local server. The sleeper ends
// the task at its 30-minute sleep, so one run of the task is one attempt (after its waits).
class SelfUpdate : public test::AppFixture {
 public:
  SelfUpdate() {
    // 300000 bytes, more than the 100000-byte cap that the limit cases set and larger than one
    // 4096-byte chunk.
    installer = installer_bytes(300'000);
    settings.current_version = "2.1.7";
    settings.pubkey = pubkey_file(key);
    settings.install_mode = "passive";
    // Records every wait. At UPDATE_INTERVAL it returns false, which ends the task. Every other
    // wait is shown to on_sleep and then treated as having run in full, with no real time spent.
    settings.sleep = [this](std::chrono::milliseconds d, std::stop_token) {
      sleeps.push_back(d);
      if (d == std::chrono::milliseconds(UPDATE_INTERVAL)) return false;
      if (on_sleep) on_sleep(d);
      return true;
    };
    server.server().Get(R"(/feed(\d)\.json)", [this](const httplib::Request& req, httplib::Response& res) {
      // The digit in the path picks the feed, so /feed1.json serves feeds[0]; serve_feeds makes
      // exactly one endpoint per feed.
      const auto& feed = feeds[std::stoul(req.matches[1]) - 1];
      res.status = feed.first;
      res.set_content(feed.second, "application/json");
    });
    server.server().Get(R"(/(\w+)\.exe)", [this](const httplib::Request& req, httplib::Response& res) {
      // Called on every installer request, before the reply, so a test can set up a blocker once
      // the download has begun.
      if (on_download) on_download();
      // chunked.exe sends the same bytes in 4096-byte pieces with no Content-Length, so the client
      // cannot know the length in advance.
      if (req.matches[1] == "chunked") {
        res.set_chunked_content_provider(
            "application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
              for (std::size_t at = 0; at < installer.size(); at += 4096)
                sink.write(installer.data() + at, std::min<std::size_t>(4096, installer.size() - at));
              sink.done();
              return true;
            });
        return;
      }
      if (req.matches[1] == "trickle") {
        // One byte a second: never silent long enough for the read limit.
        res.set_chunked_content_provider("application/octet-stream",
                                         [this](std::size_t, httplib::DataSink& sink) {
                                           // Waits about a second in 100 ms steps and checks
                                           // server_closing at each step, so the server's shutdown
                                           // waits at most one step.
                                           for (int i = 0; i < 10 && !server_closing; ++i)
                                             std::this_thread::sleep_for(100ms);
                                           // Returning false ends the reply once the fixture is
                                           // closing or the client has stopped reading.
                                           return !server_closing && sink.write("x", 1);
                                         });
        return;
      }
      if (req.matches[1] == "missing") {
        res.status = 404;
        res.set_content("<html>not here</html>", "text/html");
        return;
      }
      // Every other name serves the whole installer with a known length.
      res.set_content(installer, "application/octet-stream");
    });
    // A feed that keeps its connection alive with a byte now and then, and never ends.
    server.server().Get("/slow.json", [this](const httplib::Request&, httplib::Response& res) {
      // One space every 100 ms, so the connection never goes silent; only the feed's overall
      // deadline can end the request.
      res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
        if (server_closing) return false;
        std::this_thread::sleep_for(100ms);
        return sink.write(" ", 1);
      });
    });
    server.start();
  }

  std::string signed_feed(const std::string& version, const std::string& installer_path = "/KAVESK_setup.exe",
                          const std::string& signed_bytes = {}) {
    // Signs the installer as it stands now unless other bytes are given; the public half of key is
    // the one set in settings.pubkey.
    const auto signature = key.sign(signed_bytes.empty() ? installer : signed_bytes);
    return json{{"version", version},
                {"notes", "fixes"},
                {"platforms",
                 {{"linux-x86_64", {{"url", "http://elsewhere.invalid/x"}, {"signature", "x"}}},
                  {std::string(UPDATE_PLATFORM_KEY),
                   {{"url", server.url(installer_path)},
                    {"signature", mpclient::test::served_signature(signature)}}}}}}
        .dump();
  }

  // Replaces the endpoints with one URL per served feed, in order; endpoints pushed after this
  // call are tried after these.
  void serve_feeds(std::vector<std::pair<int, std::string>> served) {
    feeds = std::move(served);
    settings.endpoints.clear();
    for (std::size_t i = 1; i <= feeds.size(); ++i)
      settings.endpoints.push_back(server.url("/feed" + std::to_string(i) + ".json"));
  }

  // Runs one attempt on the calling thread with a default stop token, which can never be stopped,
  // so it returns only when the task ends by itself.
  void run() { run_launcher_update(self_update_context(app), settings, {}); }
  Scene scene() { return {app, platform, installer, settings}; }

  // Event names in the order the shell received them; progress events are left out because their
  // number depends on how the transfer arrives.
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& line : shell_lines())
      if (line.contains("event") && line["event"] != "update:progress") out.push_back(line["event"]);
    return out;
  }

  std::size_t requests_to(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path.starts_with(prefix) ? 1 : 0;
    return n;
  }

  // The destructor body runs before any member is destroyed, so the endless handlers see
  // server_closing before the server stops.
  ~SelfUpdate() override { server_closing = true; }

  MinisignKey key;
  std::atomic<bool> server_closing{false};
  std::vector<std::pair<int, std::string>> feeds;
  std::string installer;
  SelfUpdateSettings settings;
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void(std::chrono::milliseconds)> on_sleep;
  std::function<void()> on_download;
  // Last, so that it stops serving before what its handlers read goes: a reply the launcher gave up
  // on may still be in a server thread's hands.
  test::LocalHttpServer server;
};

TEST_F(SelfUpdate, DownloadsVerifiesAndRestartsIntoTheInstaller) {
  serve_feeds({{200, signed_feed("2.1.8")}});

  run();

  EXPECT_EQ(event_names(), (std::vector<std::string>{"update:available", "update:ready"}));
  EXPECT_EQ(events("update:available").at(0), (json{{"version", "2.1.8"}}));
  EXPECT_EQ(events("update:ready").at(0), (json{{"version", "2.1.8"}}));
  const auto progress = events("update:progress");
  ASSERT_FALSE(progress.empty());
  // Strictly rising and ending at 100: no progress value may repeat or go back.
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_LT(progress[i - 1], progress[i]);
  EXPECT_EQ(progress.back(), 100);

  ASSERT_EQ(platform.started.size(), 1u);
  EXPECT_EQ(platform.started[0].program.filename(), "KAVESK_setup.exe");
  EXPECT_EQ(platform.started[0].bytes, installer);
  EXPECT_EQ(platform.started[0].args, (std::vector<std::string>{"/P"}));
  EXPECT_EQ(shell.exit_code(), 0);
  EXPECT_FALSE(shell.restart_requested());
  // Only the pause before the installer starts is recorded; the launcher ends for the installer,
  // so the interval sleep is never reached.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{4s}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.find("Accept")->second, "application/json");
  // The feed asks for JSON and the download for raw bytes, so each request is checked by its own
  // header.
  EXPECT_EQ(requests[1].headers.find("Accept")->second, "application/octet-stream");
  // The installer's length is compared byte for byte: it must arrive as stored.
  EXPECT_EQ(requests[1].headers.find("Accept-Encoding")->second, "identity");
}

TEST_F(SelfUpdate, AnInstallerThatFinishesInPlaceHasTheLauncherRestart) {
  serve_feeds({{200, signed_feed("2.1.8")}});
  // With the launcher installed, the installer is expected to finish in place, and the launcher
  // asks to restart instead of exiting.
  platform.launcher_install = platform::LauncherInstall::installed;

  run();

  EXPECT_EQ(event_names(), (std::vector<std::string>{"update:available", "update:ready"}));
  ASSERT_EQ(platform.started.size(), 1u);
  EXPECT_EQ(platform.started[0].bytes, installer);
  EXPECT_TRUE(shell.restart_requested());
}

// On Linux the installer is a signed program of any kind; a shell script here. Someone puts another
// program at its place during the pause before it starts: the checked one still runs.
TEST_F(SelfUpdate, OnLinuxTheCheckedInstallerRunsAndTheLauncherRestarts) {
  test::TempDir runtime;
  // replace keeps only the owner's bits, giving the folder the owner-only access that
  // XDG_RUNTIME_DIR is expected to have.
  fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
  const test::EnvOverride runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
  const auto marker = dir / "installed";
  installer = "#!/bin/sh\necho \"checked $1\" > '" + marker.string() + "'\n";
  serve_feeds({{200, signed_feed("2.1.8")}});
  // At the pause before the start, every placed installer is replaced by a script that writes
  // "swapped"; the marker must still read "checked /P".
  on_sleep = [&](std::chrono::milliseconds d) {
    if (d != std::chrono::milliseconds(READY_TO_INSTALL_DELAY)) return;
    for (const auto& folder : fs::directory_iterator(runtime.path())) {
      const auto placed = folder.path() / "KAVESK_setup.exe";
      ASSERT_TRUE(fs::exists(placed));
      test::write_file(folder.path() / "other", "#!/bin/sh\necho swapped > '" + marker.string() + "'\n");
      fs::rename(folder.path() / "other", placed);
    }
  };
  // A real platform instead of the fake, so the script really runs; because of that, the context
  // is built here by hand.
  platform::PosixPlatform linux_platform;
  const UpdateContext context{
      .platform = linux_platform,
      .events = shell,
      .launcher_update_gate = app.launcher_update_gate,
      .client_install_gate = app.client_install_gate,
      .game_download_active = [] { return false; },
      .end_launcher = [this] { shell.exit(0); },
      .restart_launcher = [this] { shell.restart(); },
  };

  run_launcher_update(context, settings, {});

  EXPECT_EQ(event_names(), (std::vector<std::string>{"update:available", "update:ready"}));
  EXPECT_EQ(test::read_file(marker), "checked /P\n");
  EXPECT_TRUE(shell.restart_requested());
  // Every folder the task made under the runtime folder must be gone once the task ends.
  EXPECT_TRUE(fs::is_empty(runtime.path())) << "the installer's folder stays behind";
}

struct LimitCase {
  const char* name;
  std::function<void(SelfUpdate&)> arrange;
  std::vector<std::string> events;
  std::string error;
};

class SelfUpdateLimits : public SelfUpdate, public ::testing::WithParamInterface<LimitCase> {};

// The limits are checked on another thread, so an attempt that never ends shows up as a failed
// wait rather than a hung suite.
TEST_P(SelfUpdateLimits, EndTheAttemptWithAnError) {
  GetParam().arrange(*this);

  auto attempt = std::async(std::launch::async, [this] { run(); });
  ASSERT_EQ(attempt.wait_for(test::patience()), std::future_status::ready) << "the attempt did not end";

  EXPECT_EQ(event_names(), GetParam().events);
  ASSERT_EQ(events("update:error").size(), 1u);
  EXPECT_THAT(events("update:error")[0].get<std::string>(), ::testing::HasSubstr(GetParam().error));
  EXPECT_TRUE(platform.started.empty());
  // The gate must be free again even though the attempt ended in an error.
  EXPECT_FALSE(app.launcher_update_gate.busy());
}

// Each case is named after its name field, so a failure shows which limit it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelfUpdateLimits,
    ::testing::Values(LimitCase{"AFeedOverItsCap",
                                [](SelfUpdate& t) {
                                  // One byte over FEED_SIZE_LIMIT is enough to be refused.
                                  t.serve_feeds({{200, std::string(FEED_SIZE_LIMIT + 1, ' ')}});
                                },
                                {"update:error"},
                                "the reply is larger than allowed"},
                      LimitCase{"AFeedThatNeverEnds",
                                [](SelfUpdate& t) {
                                  t.settings.endpoints = {t.server.url("/slow.json")};
                                  // The slow feed never goes silent, so only this one-second
                                  // deadline for the whole request can end it.
                                  t.settings.feed_deadline = 1s;
                                },
                                {"update:error"},
                                "operation timed out"},
                      LimitCase{"AnInstallerOverItsCap",
                                [](SelfUpdate& t) {
                                  t.serve_feeds({{200, t.signed_feed("2.1.8")}});
                                  // The plain installer announces its length, 300000, so the cap
                                  // can refuse it before the body arrives.
                                  t.settings.installer_size_limit = 100'000;
                                },
                                {"update:available", "update:error"},
                                "the installer is larger than 100000 bytes"},
                      LimitCase{"AnInstallerOfUnknownLengthOverItsCap",
                                [](SelfUpdate& t) {
                                  // No length is announced, so the cap can only act as the bytes
                                  // arrive.
                                  t.serve_feeds({{200, t.signed_feed("2.1.8", "/chunked.exe")}});
                                  t.settings.installer_size_limit = 100'000;
                                },
                                {"update:available", "update:error"},
                                "the installer is larger than 100000 bytes"},
                      LimitCase{"AnInstallerThatTricklesPastItsDeadline",
                                [](SelfUpdate& t) {
                                  t.serve_feeds({{200, t.signed_feed("2.1.8", "/trickle.exe")}});
                                  // One byte a second never trips the read limit, so only this
                                  // 1500 ms deadline for the whole download ends it.
                                  t.settings.installer_deadline = 1500ms;
                                },
                                {"update:available", "update:error"},
                                "operation timed out"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SelfUpdate, ADownloadOfUnknownLengthSendsNoProgress) {
  serve_feeds({{200, signed_feed("2.1.8", "/chunked.exe")}});
  run();
  // Without a length there is no fraction to report, yet the installer still arrives whole and
  // starts.
  EXPECT_TRUE(events("update:progress").empty());
  ASSERT_EQ(platform.started.size(), 1u);
  EXPECT_EQ(platform.started[0].bytes, installer);
}

struct RefusedInstaller {
  const char* name;
  std::function<void(Scene)> arrange;
  const char* error;
};

class SelfUpdateRefuses : public SelfUpdate, public ::testing::WithParamInterface<RefusedInstaller> {};

TEST_P(SelfUpdateRefuses, AnInstallerThatIsNotSignedByTheLauncherKey) {
  serve_feeds({{200, signed_feed("2.1.8")}});
  // Runs after the feed was signed, so a change to the installer or the key here is a change the
  // signature no longer covers.
  GetParam().arrange(scene());

  run();

  EXPECT_TRUE(platform.started.empty());
  EXPECT_FALSE(shell.exit_code());
  EXPECT_EQ(event_names(), (std::vector<std::string>{"update:available", "update:error"}));
  EXPECT_EQ(events("update:error").at(0), GetParam().error);
  EXPECT_FALSE(app.launcher_update_gate.busy());
}

// TamperedBytes flips the low bit of byte 1000 after signing. OtherKey configures a key that did
// not sign. An empty pubkey gets a message of its own, about the key rather than the signature.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelfUpdateRefuses,
    ::testing::Values(RefusedInstaller{"TamperedBytes", [](Scene t) { t.installer[1000] ^= 1; },
                                       "the installer's signature is not valid"},
                      RefusedInstaller{"OtherKey",
                                       [](Scene t) {
                                         const MinisignKey other;
                                         t.settings.pubkey = pubkey_file(other);
                                       },
                                       "the installer's signature is not valid"},
                      RefusedInstaller{"NoKeyConfigured", [](Scene t) { t.settings.pubkey.clear(); },
                                       "the launcher-update public key is not valid"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SelfUpdate, AFailedStartReleasesTheGateAndReportsTheSystemText) {
  serve_feeds({{200, signed_feed("2.1.8")}});
  // The start fails with this text, and the error event must carry it unchanged.
  platform.start_error = "Exec format error (os error 8)";

  run();

  EXPECT_EQ(event_names(), (std::vector<std::string>{"update:available", "update:ready", "update:error"}));
  EXPECT_EQ(events("update:error").at(0), "Exec format error (os error 8)");
  EXPECT_FALSE(app.launcher_update_gate.busy());
  EXPECT_FALSE(shell.exit_code());
  // After a failed start, the task goes on to its regular interval wait instead of ending the
  // launcher.
  EXPECT_EQ(sleeps.back(), std::chrono::milliseconds(UPDATE_INTERVAL));
  // The installer it wrote does not stay behind.
  ASSERT_EQ(platform.started.size(), 1u);
  // The program path the platform recorded must have been removed after the failed start.
  EXPECT_FALSE(std::filesystem::exists(platform.started[0].program));
}

struct EndpointCase {
  const char* name;
  std::vector<std::pair<int, std::string>> feeds;  // "<next>" is a signed feed offering 2.1.8
  std::vector<std::string> extra_endpoints;        // tried after the served ones
  std::vector<std::string> events;
  std::optional<std::string> error;
  bool started = false;
};

class SelfUpdateEndpoints : public SelfUpdate, public ::testing::WithParamInterface<EndpointCase> {};

TEST_P(SelfUpdateEndpoints, AreTriedInOrderUntilOneAnswers) {
  auto served = GetParam().feeds;
  for (auto& feed : served) {
    // Placeholders are made here because signing needs the fixture's key and server URL;
    // <next-missing> points at a path that the server answers with 404.
    if (feed.second == "<next>") feed.second = signed_feed("2.1.8");
    if (feed.second == "<next-missing>") feed.second = signed_feed("2.1.8", "/missing.exe");
  }
  serve_feeds(served);
  for (const auto& extra : GetParam().extra_endpoints) settings.endpoints.push_back(extra);

  run();

  EXPECT_EQ(event_names(), GetParam().events);
  if (GetParam().error) {
    ASSERT_EQ(events("update:error").size(), 1u);
    EXPECT_EQ(events("update:error")[0], *GetParam().error);
  }
  EXPECT_EQ(platform.started.size(), GetParam().started ? 1u : 0u);
}

const std::string SAME_VERSION = json{{"version", "2.1.7"}}.dump();

// The first feed that answers ends the search: "no update", whether from SAME_VERSION or a 204,
// sends no event even when a later endpoint offers 2.1.8. A failed download moves on to the next
// endpoint, so "available" is sent twice. When every endpoint fails, only the last failure is
// reported, even when that last one is an address that is not a URL.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelfUpdateEndpoints,
    ::testing::Values(
        EndpointCase{
            "NoUpdateOnTheFirstEndsTheAttemptSilently", {{200, SAME_VERSION}, {200, "<next>"}}, {}, {}, {}},
        EndpointCase{"AFailureThenNoUpdateIsSilent", {{503, "busy"}, {200, SAME_VERSION}}, {}, {}, {}},
        EndpointCase{"TheFeedAnswers204ForNoUpdate", {{204, ""}, {200, "<next>"}}, {}, {}, {}},
        EndpointCase{"AFailedDownloadGoesOnToTheNextEndpoint",
                     {{200, "<next-missing>"}, {200, "<next>"}},
                     {},
                     {"update:available", "update:available", "update:ready"},
                     {},
                     true},
        EndpointCase{"TheLastFailureIsReported",
                     {{200, "not json"}, {503, "busy"}},
                     {},
                     {"update:error"},
                     "Update feed request failed with status: 503"},
        EndpointCase{"ADownloadFailureReadsWithItsStatus",
                     {{200, "<next-missing>"}},
                     {},
                     {"update:available", "update:error"},
                     "Download request failed with status: 404"},
        EndpointCase{"AnAddressThatIsNoUrl",
                     {{503, "busy"}},
                     {"latest.json"},
                     {"update:error"},
                     "Некорректный адрес обновлений"},
        EndpointCase{"NoEndpoints", {}, {}, {"update:error"}, "Не заданы адреса обновлений"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SelfUpdate, AnInvalidCurrentVersionIsNeverUpdatedFrom) {
  serve_feeds({{200, signed_feed("2.1.8")}});
  settings.current_version = "2.1";
  run();
  // A current version without three parts stops the task before it sends anything to the shell.
  EXPECT_TRUE(shell_lines().empty());
}

struct Blocker {
  const char* name;
  std::function<std::function<void()>(Scene)> block;  // gives the way to unblock
};

class SelfUpdateWaits : public SelfUpdate, public ::testing::WithParamInterface<Blocker> {};

TEST_P(SelfUpdateWaits, ForAQuietMomentBeforeTheAttempt) {
  serve_feeds({{200, signed_feed("2.1.8")}});
  // The blocker is set before the attempt. The on_sleep below lifts it at the second probe wait,
  // and at each probe it checks that the server has had no request yet.
  auto unblock = GetParam().block(scene());
  int waits = 0;
  on_sleep = [&](std::chrono::milliseconds d) {
    if (d != std::chrono::milliseconds(RESTART_PROBE_INTERVAL)) return;
    EXPECT_EQ(server.request_count(), 0u) << "the feed was asked while the player was busy";
    // Lifting it at the second probe rather than the first shows that the task checks again after
    // each wait instead of going ahead.
    if (++waits == 2) unblock();
  };

  run();

  EXPECT_EQ(waits, 2);
  EXPECT_EQ(platform.started.size(), 1u);
}

TEST_P(SelfUpdateWaits, WithTheFinishedDownloadUntilNothingBlocksTheRestart) {
  serve_feeds({{200, signed_feed("2.1.8")}});
  std::function<void()> unblock;
  // The blocker appears only inside the installer request, so the download is already running when
  // the task finds it.
  on_download = [&] { unblock = GetParam().block(scene()); };
  int waits = 0;
  on_sleep = [&](std::chrono::milliseconds d) {
    if (d != std::chrono::milliseconds(RESTART_PROBE_INTERVAL)) return;
    EXPECT_TRUE(events("update:ready").empty());
    // Through the whole wait the task keeps the update gate, so nothing that needs the gate can
    // begin between the download and the restart.
    EXPECT_TRUE(app.launcher_update_gate.busy()) << "a game download could start meanwhile";
    if (++waits == 2) unblock();
  };

  run();

  EXPECT_EQ(waits, 2);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"update:available", "update:ready"}));
  EXPECT_EQ(platform.started.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelfUpdateWaits,
    ::testing::Values(Blocker{"ClientGateHeld",
                              [](Scene t) -> std::function<void()> {
                                // Held through a shared_ptr so that the unblock function, which is
                                // copied into std::function, can drop the permit later; reset
                                // releases it.
                                auto permit = std::make_shared<std::optional<Gate::Permit>>(
                                    t.app.client_install_gate.try_acquire());
                                return [permit] { permit->reset(); };
                              }},
                      Blocker{"GameDownloadRuns",
                              [](Scene t) -> std::function<void()> {
                                auto download =
                                    std::make_shared<CancelSlot::Claim>(t.app.game_download_slot.claim());
                                return [download] { download->release(); };
                              }},
                      Blocker{"GameRuns",
                              [](Scene t) -> std::function<void()> {
                                // The process list is also read by the task's thread, so it is
                                // changed only under the platform's mutex.
                                std::lock_guard lock(t.platform.mutex);
                                t.platform.processes.push_back(
                                    {.pid = 77, .parent_pid = 1, .threads = 4, .exe_name = "RedM.exe"});
                                // Captures the Scene by value; its references still lead to the
                                // fixture's platform.
                                return [t] {
                                  std::lock_guard lock(t.platform.mutex);
                                  t.platform.processes.clear();
                                };
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SelfUpdateStop, EndsTheTaskDuringItsWaits) {
  test::TempDir dir;
  platform::FakePlatform platform(dir.path());
  // A listed process keeps the task in its wait, and this test's sleeper passes the stop token on
  // to sleep_for so the stop can cut that wait short.
  platform.processes.push_back({.pid = 77, .parent_pid = 1, .threads = 4, .exe_name = "RedM.exe"});
  HeadlessShell shell([](const json&) {});
  AppState state;
  TaskRunner tasks;
  App app(state, shell, platform, tasks);
  SelfUpdateSettings settings;
  settings.current_version = "2.1.7";
  std::atomic<bool> waiting{false};
  settings.sleep = [&](std::chrono::milliseconds duration, std::stop_token token) {
    waiting = true;
    return sleep_for(duration, token);
  };
  std::stop_source stop;
  std::promise<void> ended;
  auto task_ended = ended.get_future();
  std::jthread task([&] {
    run_launcher_update(self_update_context(app), settings, stop.get_token());
    ended.set_value();
  });
  // The running game keeps the task in its 60 s wait.
  EXPECT_TRUE(test::eventually([&] { return waiting.load(); }));
  stop.request_stop();
  if (task_ended.wait_for(test::patience()) != std::future_status::ready) {
    // The task cannot be joined, and the objects it uses cannot go: end the program, not hang it.
    ADD_FAILURE() << "the update task did not end on the stop during its wait";
    std::_Exit(1);
  }
  // The shell's loop is stopped only after the task has ended.
  shell.stop_main_loop();
}

// --- the version rule and the feed document

struct VersionCase {
  const char* offered;
  bool update;
};

class VersionRule : public ::testing::TestWithParam<VersionCase> {};

// Any difference counts as an update: an older version, a pre-release or build metadata alone;
// only the identical version is not.
TEST_P(VersionRule, AnyDifferenceFromTheCurrentVersionIsAnUpdate) {
  const auto current = parse_semantic_version("2.1.7");
  const auto offered = parse_semantic_version(GetParam().offered);
  ASSERT_TRUE(current && offered);
  EXPECT_EQ(allow_any_version_change(*current, *offered), GetParam().update);
}

INSTANTIATE_TEST_SUITE_P(Cases, VersionRule,
                         ::testing::Values(VersionCase{"2.1.7", false}, VersionCase{"2.1.8", true},
                                           VersionCase{"2.1.6", true}, VersionCase{"1.9.9", true},
                                           VersionCase{"2.1.7-beta.1", true},
                                           VersionCase{"2.1.7+build.5", true}));

TEST(SemanticVersionText, RefusesWhatIsNotASemanticVersion) {
  // Each of these is refused: two parts, a leading v, a leading zero, an empty pre-release, a
  // zero-led numeric pre-release, an empty build, four parts, an empty part and the empty text.
  for (const char* bad : {"2.1", "v2.1.7", "02.1.7", "2.1.7-", "2.1.7-01", "2.1.7+", "2.1.7.0", "2..7", ""})
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  const auto v = parse_semantic_version("10.0.3-rc.1+sha.5114f85");
  ASSERT_TRUE(v);
  // The three numbers are parsed as numbers, while the pre-release and build are kept as text
  // without their '-' and '+'.
  EXPECT_EQ(*v, (SemanticVersion{10, 0, 3, "rc.1", "sha.5114f85"}));
}

struct FeedCase {
  const char* name;
  json feed;
  std::optional<std::string> url;  // of the release found
  std::optional<std::string> error;
};

class FeedDocument : public ::testing::TestWithParam<FeedCase> {};

TEST_P(FeedDocument, GivesTheReleaseForThisPlatform) {
  // Three outcomes: an error text; an empty value when the feed offers the current version; or the
  // release with its url and signature.
  const auto release = read_update_feed(GetParam().feed.dump(), *parse_semantic_version("2.1.7"));
  if (GetParam().error) {
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error(), *GetParam().error);
    return;
  }
  ASSERT_TRUE(release) << release.error();
  if (!GetParam().url) {
    EXPECT_FALSE(*release);
    return;
  }
  ASSERT_TRUE(*release);
  EXPECT_EQ((*release)->url, *GetParam().url);
  EXPECT_EQ((*release)->signature, "sig");
}

const json ENTRY = {{"url", "https://h/setup.exe"}, {"signature", "sig"}};

// A name field stands in for version, and a url and signature at the top level are taken as the
// single release. A feed at the current version needs no entry at all, while any other version
// needs an entry for windows-x86_64.
INSTANTIATE_TEST_SUITE_P(
    Cases, FeedDocument,
    ::testing::Values(FeedCase{"PlatformEntry",
                               {{"version", "2.2.0"}, {"platforms", {{"windows-x86_64", ENTRY}}}},
                               "https://h/setup.exe",
                               {}},
                      FeedCase{"NameStandsForVersion",
                               {{"name", "2.2.0"}, {"platforms", {{"windows-x86_64", ENTRY}}}},
                               "https://h/setup.exe",
                               {}},
                      FeedCase{"SinglePlatformAtTheTop",
                               {{"version", "2.2.0"}, {"url", "https://h/setup.exe"}, {"signature", "sig"}},
                               "https://h/setup.exe",
                               {}},
                      FeedCase{"SameVersionNeedsNoEntry", {{"version", "2.1.7"}}, {}, {}},
                      FeedCase{"MissingUrl",
                               {{"version", "2.2.0"}, {"signature", "sig"}},
                               {},
                               "the `url` field was not set on the updater response"},
                      FeedCase{"MissingSignature",
                               {{"version", "2.2.0"},
                                {"platforms", {{"windows-x86_64", {{"url", "https://h/setup.exe"}}}}}},
                               {},
                               "the `signature` field was not set on the updater response"},
                      FeedCase{
                          "OtherPlatformsOnly",
                          {{"version", "2.2.0"}, {"platforms", {{"linux-x86_64", ENTRY}}}},
                          {},
                          "the platform `windows-x86_64` was not found on the response `platforms` object"},
                      FeedCase{"NoVersion",
                               {{"url", "https://h/setup.exe"}},
                               {},
                               "the `version` field was not set on the updater response"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateSignature, AcceptsTheSignatureFileInBase64OrAsText) {
  const MinisignKey key;
  const std::string bytes = "installer";
  const auto signature = key.sign(bytes);
  // The raw signature file, its base64 form as the feed serves it, and the legacy signature form
  // are all accepted.
  EXPECT_TRUE(verify_update_signature(pubkey_file(key), signature, bytes));
  EXPECT_TRUE(verify_update_signature(pubkey_file(key), mpclient::test::served_signature(signature), bytes));
  const auto legacy = key.sign(bytes, mpclient::test::SignatureForm::legacy);
  EXPECT_TRUE(verify_update_signature(pubkey_file(key), legacy, bytes));
  // The bare key line is not the configured form: the key is the whole .pub file, base64-encoded.
  EXPECT_FALSE(verify_update_signature(key.public_key(), signature, bytes));
}

}  // namespace
}  // namespace kavesk::update
