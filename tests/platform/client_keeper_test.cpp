// The keeper a detached program starts under: it holds nothing of the launcher's, keeps the program's
// id the program's until the launcher has read its end, and goes once the program's tree is gone.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/files.hpp"
#include "core/unique_fd.hpp"
#include "platform/posix/posix_platform.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace kavesk::platform {
namespace {

namespace fs = std::filesystem;

// The state letter of /proc/PID/stat; none once the process has gone.
std::optional<char> state_of(std::uint32_t pid) {
  const std::string stat = read_whole_file(fs::path("/proc") / std::to_string(pid) / "stat").value_or("");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

// What each descriptor of the process holds, by number.
std::map<int, std::string> descriptors_of(std::uint32_t pid) {
  std::map<int, std::string> out;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", error)) {
    const auto target = fs::read_symlink(entry.path(), error);
    out.emplace(std::stoi(entry.path().filename().string()), target.string());
  }
  return out;
}

class KeptProgram : public ::testing::Test {
 protected:
  KeptProgram() {
    test::write_file(dir / "program", "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(dir / "program", fs::perms::owner_all);
  }

  Result<std::unique_ptr<ChildProcess>> start() {
    const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd file(::open((dir / "program").c_str(), O_RDONLY | O_CLOEXEC));
    SpawnRequest request;
    request.program = dir / "program";
    request.program_file = file.get();
    request.program_folder = folder.get();
    request.working_folder = folder.get();
    return platform.spawn_detached(request);
  }

  test::TempDir dir;
  PosixPlatform platform;
};

// The keeper lives as long as the game: a lock, a socket or a file of the launcher's in its hands would
// outlive the launcher. It holds its two links to the launcher and nothing else, whatever the launcher
// had open without close-on-exec.
TEST_F(KeptProgram, TheKeeperHoldsNoneOfTheLaunchersDescriptors) {
  const UniqueFd careless(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(careless);
  auto child = start();
  ASSERT_TRUE(child) << child.error();
  const auto keeper = (*child)->holder();
  ASSERT_TRUE(keeper);
  EXPECT_TRUE(test::eventually([&] { return descriptors_of(*keeper).size() == 2; }));
  for (const auto& [fd, what] : descriptors_of(*keeper)) EXPECT_TRUE(what.starts_with("pipe:")) << fd << what;
  (void)(*child)->terminate();
}

// The ended program stays unreaped, its id no one else's, until the launcher has read how it ended;
// the keeper collects it then and, with nothing of the program left, goes itself.
TEST_F(KeptProgram, TheProgramsIdIsItsOwnUntilItsEndIsReadAndTheKeeperGoesAfterIt) {
  auto child = start();
  ASSERT_TRUE(child) << child.error();
  const auto program = (*child)->pid();
  const auto keeper = (*child)->holder();
  ASSERT_TRUE(keeper);
  ASSERT_NE(*keeper, program);
  ASSERT_TRUE((*child)->terminate());
  EXPECT_TRUE(test::eventually([&] { return state_of(program) == 'Z'; }));
  std::optional<std::uint32_t> code;
  EXPECT_TRUE(test::eventually([&] {
    auto ended = (*child)->try_wait();
    code = ended ? *ended : std::nullopt;
    return code.has_value();
  }));
  EXPECT_EQ(code, 128u + SIGKILL);
  EXPECT_TRUE(test::eventually([&] { return !state_of(program); })) << "the keeper does not collect it";
  child->reset();
  EXPECT_TRUE(test::eventually([&] { return !state_of(*keeper); })) << "the keeper stays";
}

}  // namespace
}  // namespace kavesk::platform
