// Every program the launcher starts gets the descriptors it is handed and no other, whatever the rest
// of the process has open at that moment: a descriptor another thread made without close-on-exec (a
// library's pipe or socket) is never the started program's.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "core/unique_fd.hpp"
#include "platform/posix/posix_platform.hpp"
#include "support/env_override.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace kavesk::platform {
namespace {

namespace fs = std::filesystem;

// Keeps a handful of pipes open at every moment, made without close-on-exec, each soon closed and
// made again, as a library on another thread of the work does.
class CarelessPipes {
 public:
  // The thread starts in the member initializer; the constructor then blocks until more than eight
  // passes have been made, so the pipes are already turning over when the first start happens.
  CarelessPipes()
      : thread_([this] {
          // The pairs made and not yet closed, oldest first, so the front pair is always the next
          // one closed.
          std::deque<std::pair<int, int>> open;
          while (!stop_) {
            int ends[2] = {-1, -1};
            // Made with plain pipe and no O_CLOEXEC, so a fork and exec anywhere in the process
            // inherits both ends; a failed pipe leaves ends[0] at -1.
            if (::pipe(ends) == 0) open.emplace_back(ends[0], ends[1]);
            // The oldest pair goes once more than eight are open, or when pipe failed, which frees
            // a slot at a descriptor limit. After the ninth pipe the size is 9, the front is
            // closed, and 8 pairs (16 descriptors) stay open between passes.
            if (!open.empty() && (open.size() > 8 || ends[0] < 0)) {
              ::close(open.front().first);
              ::close(open.front().second);
              open.pop_front();
            }
            // Counts every pass, failed pipes included. Only this thread writes it, so the load
            // and store lose no count while the constructor reads it.
            made_ = made_ + 1;
            // With about eight pairs alive, each pair lives around eight passes, roughly 1.6 ms at
            // this pause, so pipes are both open and being replaced while a start forks.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
          // Whatever is still open when stopped is closed here, so no descriptor of the helper
          // outlives it.
          for (const auto& [read, write] : open) {
            ::close(read);
            ::close(write);
          }
        }) {
    // The starts begin once the pipes are there.
    EXPECT_TRUE(test::eventually([&] { return made_ > 8; }));
  }
  // Stops the loop and joins before the members are destroyed, since the thread reads stop_ and
  // writes made_.
  ~CarelessPipes() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> made_{0};
  // Declared after stop_ and made_, so both atomics are initialized before the thread that uses
  // them is started.
  std::thread thread_;
};

// The descriptors above the standard ones that the program found open, with what each holds, as its
// `ls -l /proc/self/fd` wrote them (less the listing's own folder).
std::map<int, std::string> descriptors_listed(const std::string& listing) {
  // Matches the tail of an ls -l line, "... 3 -> socket:[1234]", capturing 3 and socket:[1234].
  static const std::regex entry(R"(\s(\d+) -> (.*)$)");
  // ls opens /proc/self/fd to list it, and that descriptor reads as /proc/<pid>/fd; matching it
  // whole drops that one entry.
  static const std::regex own_listing(R"(/proc/\d+/fd)");
  std::map<int, std::string> out;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, entry)) continue;
    const int fd = std::stoi(m[1]);
    // Descriptors 0 to 2 are skipped, so the shell's redirect of stdout to the listing file never
    // shows.
    if (fd > 2 && !std::regex_match(m[2].str(), own_listing)) out.emplace(fd, m[2]);
  }
  return out;
}

// The lister is written twice: at dir/lister for starts by path, and under dir/bin for the start
// that looks the command up on PATH. Both are made executable.
class StartedProgramDescriptors : public ::testing::Test {
 public:
  StartedProgramDescriptors() {
    test::write_file(lister_path(), lister_script());
    fs::permissions(lister_path(), fs::perms::owner_all);
    fs::create_directories(dir / "bin");
    test::write_file(dir / "bin" / "kavesk-fd-lister", lister_script());
    fs::permissions(dir / "bin" / "kavesk-fd-lister", fs::perms::owner_all);
  }

  fs::path lister_path() const { return dir / "lister"; }
  fs::path listing_path() const { return dir / "listing"; }
  // exec makes ls the started process itself, so the listing shows what the started program had
  // open, less what is close-on-exec.
  std::string lister_script() const {
    return "#!/bin/sh\nexec ls -l /proc/self/fd > '" + listing_path().string() + "'\n";
  }

  // Stores the lister script as an installer file named setup.exe through the platform; on failure
  // it records the test failure and returns nullptr.
  std::unique_ptr<InstallerFile> lister_installer() {
    auto file = platform.create_installer_file("setup.exe");
    EXPECT_TRUE(file) << file.error();
    if (!file) return nullptr;
    EXPECT_TRUE((*file)->write(lister_script()));
    EXPECT_TRUE((*file)->finish());
    return std::move(*file);
  }

  test::TempDir dir;
  test::TempDir runtime;
  // Declared before platform, so the override of XDG_RUNTIME_DIR is in place when PosixPlatform is
  // constructed and lasts as long as it.
  test::EnvOverride runtime_env{"XDG_RUNTIME_DIR", runtime.path().string()};
  PosixPlatform platform;
};

struct StartRoad {
  const char* name;
  // Starts the lister and waits for it; the failure's text, or empty.
  std::function<std::string(StartedProgramDescriptors&)> run;
  // What the program is handed above the standard descriptors: the number and how what it holds reads.
  std::map<int, std::string> handed;
};

// Reaps the child; a death by signal or any nonzero exit both read as "the lister failed".
std::string waited(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return "not waited for";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "the lister failed";
}

class EachStartRoad : public StartedProgramDescriptors, public ::testing::WithParamInterface<StartRoad> {};

TEST_P(EachStartRoad, HandsTheProgramOnlyItsOwnDescriptors) {
  const CarelessPipes pipes;
  // Five starts per road, each overlapping the churning pipes; the old listing is removed first so
  // an earlier start's listing cannot pass for this one's.
  for (int start = 0; start < 5; ++start) {
    fs::remove(listing_path());
    ASSERT_EQ(GetParam().run(*this), "");
    const auto listing = test::read_file(listing_path());
    auto found = descriptors_listed(listing);
    // A handed descriptor is told by its number and the kind of thing it holds.
    for (auto& [fd, what] : found) what = what.substr(0, what.find(':'));
    // A leaked careless pipe reads as, for example, {5, "pipe"} after the cut, so it makes the
    // maps differ.
    EXPECT_EQ(found, GetParam().handed) << listing;
  }
}

INSTANTIATE_TEST_SUITE_P(
    , EachStartRoad,
    ::testing::Values(StartRoad{"the_client",
                                [](StartedProgramDescriptors& t) -> std::string {
                                  // Both are opened close-on-exec and passed only by number in the
                                  // request; they appear in the listing only if the start hands
                                  // them on, and this road expects nothing.
                                  const UniqueFd folder(
                                      ::open(t.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                                  const UniqueFd file(::open(t.lister_path().c_str(), O_RDONLY | O_CLOEXEC));
                                  SpawnRequest request;
                                  request.program = t.lister_path();
                                  request.program_file = file.get();
                                  request.program_folder = folder.get();
                                  request.working_folder = folder.get();
                                  auto child = t.platform.spawn_detached(request);
                                  if (!child) return child.error();
                                  // The detached child is polled; an error from try_wait counts as
                                  // not finished yet, and if eventually gives up, code stays
                                  // empty, which is not equal to 0 and reads as a failure.
                                  std::optional<std::uint32_t> code;
                                  (void)test::eventually([&] {
                                    code = (*child)->try_wait().value_or(std::nullopt);
                                    return code.has_value();
                                  });
                                  return code == 0u ? "" : "the lister failed";
                                },
                                {}},
                      StartRoad{"an_installer",
                                [](StartedProgramDescriptors& t) -> std::string {
                                  const auto installer = t.lister_installer();
                                  const auto run = t.platform.run_and_wait(*installer, {});
                                  if (!run) return run.error();
                                  return *run == 0u ? "" : "the lister failed";
                                },
                                {}},
                      StartRoad{"the_launchers_installer",
                                [](StartedProgramDescriptors& t) -> std::string {
                                  const auto installer = t.lister_installer();
                                  // Only the start's own result is checked; no exit code is read
                                  // on this road.
                                  const auto run = t.platform.start_launcher_installer(*installer, {});
                                  return run ? "" : run.error();
                                },
                                {}},
                      StartRoad{"the_window",
                                [](StartedProgramDescriptors& t) -> std::string {
                                  const auto judged = judge_program(t.lister_path());
                                  if (!judged) return judged.error();
                                  // The one road whose program is handed something: a socket at
                                  // descriptor 3, as its expected map says.
                                  auto started = start_linked_program(*judged, {}, 3);
                                  if (!started) return started.error();
                                  return waited(started->pid);
                                },
                                {{3, "socket"}}},
                      StartRoad{"a_box_of_the_window",
                                [](StartedProgramDescriptors& t) -> std::string {
                                  const auto judged = judge_program(t.lister_path());
                                  if (!judged) return judged.error();
                                  const auto run = run_program(*judged, {});
                                  if (!run) return run.error();
                                  return *run == 0 ? "" : "the lister failed";
                                },
                                {}},
                      StartRoad{"the_restarted_launcher",
                                [](StartedProgramDescriptors& t) -> std::string {
                                  // restart_program runs in a forked child; if it returns at all,
                                  // the child exits with 99, which waited reports as a failure, so
                                  // only the lister's own exit of 0 passes.
                                  const pid_t launcher = ::fork();
                                  if (launcher < 0) return "not forked";
                                  if (launcher == 0) {
                                    (void)restart_program(t.lister_path(), {t.lister_path().string()});
                                    ::_exit(99);
                                  }
                                  return waited(launcher);
                                },
                                {}},
                      StartRoad{"a_command_of_the_system",
                                [](StartedProgramDescriptors& t) -> std::string {
                                  // Scoped to this lambda: dir/bin comes first, so the command
                                  // name resolves to the copied lister.
                                  const test::EnvOverride path("PATH",
                                                               (t.dir / "bin").string() + ":/usr/bin:/bin");
                                  const auto run = run_command("kavesk-fd-lister", {});
                                  if (!run) return run.error();
                                  return *run == 0 ? "" : "the lister failed";
                                },
                                {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavesk::platform
