// What the client starts stays the client's however it leaves the client's tree: a child that opens a
// session of its own and forks twice, so that its last process runs under no process of the client's.

#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <sstream>
#include <thread>

#include "launch/progress.hpp"
#include "launch_fixture.hpp"

namespace kavesk::test {
namespace {

using namespace std::chrono_literals;

// The ids the stand-in's processes wrote, one a line, into the files of the folder.
std::set<std::uint32_t> ids_written(const std::filesystem::path& folder) {
  std::set<std::uint32_t> ids;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".ids") continue;
    std::istringstream lines(read_whole_file(entry.path()).value_or(""));
    for (std::uint32_t id = 0; lines >> id;) ids.insert(id);
  }
  return ids;
}

class CancelOfADetachingClient : public LaunchFixture {
 protected:
  CancelOfADetachingClient() { std::filesystem::create_directories(ids); }
  // The stand-ins sleep far longer than any test waits, so whatever the cancel leaves is ended here.
  ~CancelOfADetachingClient() override {
    for (const auto id : ids_written(ids)) ::kill(static_cast<pid_t>(id), SIGKILL);
  }

  // Lines of the stand-in that start a long sleep named `name` as a child that leaves
  // for a session of its own and forks twice: the process that runs it has lost its parent before the
  // client goes on, and says its id in a file of its own.
  std::string detached(const std::string& name) {
    const auto file = (ids / (name + ".ids")).string();
    return "setsid sh -c 'bash -c \"exec -a \\\"\\$0\\\" sleep 600\" \"$1\" & echo $! > \"$2\"' sh '" + name +
           "' '" + file + ".part' &\nwait $!\nmv '" + file + ".part' '" + file + "'\n";
  }

  std::filesystem::path ids = dir / "ids";
};

// The client starts two such processes, one with a name of its own and one named as the client, and a
// crash dump's server the same way; the player cancels: everything it started is gone, but the dump's
// server, which goes on running.
TEST_F(CancelOfADetachingClient, EndsWhatLeftTheClientsTreeButItsDumpServer) {
  install_client("echo $$ > '" + (ids / "client.ids").string() + "'\n" + detached("helper") +
                 detached("KAVESK_MP_GameProcess.exe") + detached("KAVESK_MP_DumpServer.exe") + "touch '" +
                 (dir / "started").string() + "'\nexec sleep 600");
  platform.real_processes = true;
  auto launch_dir = launch::create_launch_dir(platform);
  ASSERT_TRUE(launch_dir);
  const launch::LaunchProgressGuard guard(*launch_dir);
  auto child = start_client();
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "started"); }));
  const auto started = ids_written(ids);
  const auto dump_server = launch::read_pid_file(ids / "KAVESK_MP_DumpServer.exe.ids");
  ASSERT_TRUE(dump_server);
  for (const auto name : {"helper", "KAVESK_MP_GameProcess.exe", "KAVESK_MP_DumpServer.exe"}) {
    const auto id = launch::read_pid_file(ids / (std::string(name) + ".ids"));
    ASSERT_TRUE(id) << name;
    ASSERT_TRUE(eventually([&] { return runs_its_program(*id); })) << name;
  }

  CancelWatch watch;
  watch.cancel();
  const launch::LaunchStatusReporter reporter(shell);
  auto result =
      launch::follow_client_launch(platform, **child, *launch_dir, reporter, watch.token(), fast_clock());
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<Cancelled>(result.error()));
  for (const auto id : started) {
    if (id == *dump_server) continue;
    EXPECT_TRUE(eventually([&] { return gone(id); })) << id << " runs on: " << proc_text(id, "cmdline");
  }
  EXPECT_FALSE(gone(*dump_server));
  EXPECT_EQ(process_state(*dump_server), 'S') << "the dump's server is held";
}

}  // namespace
}  // namespace kavesk::test
