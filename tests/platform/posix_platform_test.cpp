#include "platform/posix/posix_platform.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/files.hpp"
#include "core/io_error.hpp"
#include "core/unique_fd.hpp"
#include "support/as_player.hpp"
#include "support/eventually.hpp"
#include "support/other_user.hpp"
#include "support/private_mount.hpp"
#include "support/temp_dir.hpp"

namespace kavesk::platform {
namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PosixFolders, FollowTheXdgRuleThenHomeThenTemp) {
  PosixPlatform p;
  {
    ScopedEnv config("XDG_CONFIG_HOME", "/x/config");
    ScopedEnv data("XDG_DATA_HOME", "/x/data");
    EXPECT_EQ(p.roaming_data_dir(), "/x/config");
    EXPECT_EQ(p.local_data_dir(), "/x/data");
  }
  {
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    ScopedEnv data("XDG_DATA_HOME", "");
    ScopedEnv home("HOME", "/home/p");
    EXPECT_EQ(p.roaming_data_dir(), "/home/p/.config");
    EXPECT_EQ(p.local_data_dir(), "/home/p/.local/share");
  }
  {
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(p.roaming_data_dir(), p.temp_dir());
  }
  {
    ScopedEnv pd("ProgramData", nullptr);
    EXPECT_FALSE(p.program_data_dir());
  }
}

TEST(PosixDisks, FreeSpaceOfAnExistingFolderAndNoneForAMissingOne) {
  PosixPlatform p;
  EXPECT_TRUE(p.free_space(p.temp_dir()).has_value());
  EXPECT_FALSE(p.free_space("/no/such/folder/at/all").has_value());
  EXPECT_FALSE(p.is_network_drive(p.temp_dir()));
}

// A FUSE file system is a network drive only when its driver reaches the network (its type names the
// driver, as fuse.sshfs); one on a local block device, or a disk image, is a local disk. A drive
// mounted for the player with the usual masks holds folders of the player's own.
struct FuseDriveCase {
  const char* name;
  kavesk::test::FatFamily kind;
  const char* options;
  bool network;
};

class PosixFuseDrives : public ::testing::TestWithParam<FuseDriveCase> {};

TEST_P(PosixFuseDrives, AreNetworkDrivesOnlyWhenTheirDriverIsANetworkOne) {
  const auto& c = GetParam();
  const kavesk::test::TempDir dir;
  const kavesk::test::FuseDrive drive(c.kind, dir / "drive", ::geteuid(), ::getegid(), c.options);
  if (drive.unavailable()) GTEST_SKIP() << *drive.unavailable();
  PosixPlatform p;
  fs::create_directory(drive.path() / "KAVESK_MP");

  EXPECT_EQ(p.is_network_drive(drive.path()), c.network);
  EXPECT_EQ(p.is_network_drive(drive.path() / "KAVESK_MP"), c.network);
  EXPECT_FALSE(p.is_network_drive(dir.path()));
  EXPECT_EQ(p.folder_ownership(drive.path() / "KAVESK_MP"), FolderOwnership::own);
}

INSTANTIATE_TEST_SUITE_P(
    , PosixFuseDrives,
    ::testing::Values(FuseDriveCase{"exfat_on_a_block_device", kavesk::test::FatFamily::exfat, "", false},
                      FuseDriveCase{"fat_on_a_disk_image", kavesk::test::FatFamily::fat, "", false},
                      FuseDriveCase{"fuse_driver_of_a_network_file_system", kavesk::test::FatFamily::fat,
                                    "subtype=sshfs", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The same for a player who is not root, whom the drive is mounted for: pick's two questions, asked
// by the player's own process.
class PosixFuseDrivesOfAPlayer : public ::testing::TestWithParam<kavesk::test::FatFamily> {};

TEST_P(PosixFuseDrivesOfAPlayer, AreLocalAndHoldTheirFolders) {
  if (const auto why = kavesk::test::other_user_unavailable()) GTEST_SKIP() << *why;
  const kavesk::test::TempDir dir;
  const kavesk::test::FuseDrive drive(GetParam(), dir / "drive", kavesk::test::PLAYER_UID,
                                      kavesk::test::PLAYER_GID);
  if (drive.unavailable()) GTEST_SKIP() << *drive.unavailable();
  kavesk::test::open_the_way(drive.path());
  const auto judged = kavesk::test::as_player([&]() -> std::string {
    std::error_code ec;
    fs::create_directory(drive.path() / "KAVESK_MP", ec);
    if (ec) return ec.message();
    PosixPlatform p;
    if (p.is_network_drive(drive.path() / "KAVESK_MP")) return "told as a network drive";
    if (p.folder_ownership(drive.path() / "KAVESK_MP") != FolderOwnership::own) return "not the player's own";
    return "";
  });
  EXPECT_EQ(judged, std::optional<std::string>(""));
}

INSTANTIATE_TEST_SUITE_P(, PosixFuseDrivesOfAPlayer,
                         ::testing::Values(kavesk::test::FatFamily::exfat, kavesk::test::FatFamily::fat),
                         [](const auto& info) {
                           return std::string(info.param == kavesk::test::FatFamily::exfat ? "exfat" : "fat");
                         });

TEST(PosixProcesses, SnapshotNamesAProcessByItsArgvZeroAndTerminateEndsIt) {
  // A child whose argv[0] is a Windows-style path keeps the .exe name in the list.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "C:\\Games\\KAVESK_MP.exe", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  PosixPlatform p;
  std::optional<ProcessEntry> found;
  bool listed = true;
  // The exec may not have happened yet.
  EXPECT_TRUE(test::eventually([&] {
    auto snapshot = p.process_snapshot();
    listed = listed && snapshot.has_value();
    for (const auto& e : snapshot.value_or(std::vector<ProcessEntry>{})) {
      if (e.pid == static_cast<std::uint32_t>(child) && e.exe_name == "KAVESK_MP.exe") found = e;
    }
    return found.has_value() || !listed;
  }));
  ASSERT_TRUE(listed);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->parent_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_GE(found->threads, 1u);

  ASSERT_TRUE(p.terminate_process(static_cast<std::uint32_t>(child)));
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// Waits (with a deadline) until the child has replaced itself with the program named `argv0`.
bool has_exec(pid_t child, std::string_view argv0) {
  return test::eventually([&] {
    std::ifstream in("/proc/" + std::to_string(child) + "/cmdline");
    const std::string cmdline(std::istreambuf_iterator<char>(in), {});
    return cmdline.starts_with(argv0);
  });
}

TEST(PosixProcesses, SnapshotLeavesOutOtherUsersProcesses) {
  if (::getuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  // Two children named like the game, one switched to another user before it runs.
  const auto start = [](bool other_user) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (other_user && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
      ::execl("/bin/sleep", "RDR2.exe", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return child;
  };
  const pid_t own = start(false);
  const pid_t foreign = start(true);
  ASSERT_GT(own, 0);
  ASSERT_GT(foreign, 0);
  const bool both_run = has_exec(own, "RDR2.exe") && has_exec(foreign, "RDR2.exe");
  PosixPlatform p;
  auto snapshot = p.process_snapshot();
  for (const pid_t child : {own, foreign}) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ASSERT_TRUE(both_run);
  ASSERT_TRUE(snapshot);
  const auto listed = [&](pid_t pid) {
    return std::any_of(snapshot->begin(), snapshot->end(),
                       [&](const ProcessEntry& e) { return e.pid == static_cast<std::uint32_t>(pid); });
  };
  EXPECT_TRUE(listed(own));
  EXPECT_FALSE(listed(foreign));
}

TEST(PosixProcesses, TerminatingAMissingProcessGivesTheSystemText) {
  PosixPlatform p;
  auto result = p.terminate_process(0x7ffffff0);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("(os error 3)"), std::string::npos) << result.error();
}

// A program the launcher judged starts as that very file under its own name, in the folder held open
// for it: a program read by an interpreter (this script; a Windows program through the system's
// handler for foreign formats) is handed that name as its $0, and what it starts under its $0 is
// listed under the program's name. Once the name holds another file, the judged one still starts.
struct HeldStart {
  const char* name;
  bool name_replaced;
};

class PosixHeldProgram : public ::testing::TestWithParam<HeldStart> {};

TEST_P(PosixHeldProgram, StartsTheJudgedFileKeepingItsNameWhileTheNameHoldsIt) {
  if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
  test::TempDir dir;
  const fs::path folder = dir / "client";
  const auto client = [&](const std::string& which) {
    return "#!/bin/sh\necho " + which + " \"$0\" > '" + (folder / "ran").string() +
           "'\nexec bash -c 'exec -a \"$0\" sleep 30' \"$0\"\n";
  };
  test::write_file(folder / "KAVESK_MP.exe", client("judged"));
  test::write_file(folder / "other.exe", client("other"));
  fs::permissions(folder / "KAVESK_MP.exe", fs::perms::owner_all);
  fs::permissions(folder / "other.exe", fs::perms::owner_all);
  test::give_to_player(folder);
  test::open_the_way(folder);

  std::string ran;
  std::string listed_as;
  const auto failure = test::run_as_player([&]() -> std::string {
    const UniqueFd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd file(::openat(held.get(), "KAVESK_MP.exe", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!held || !file) return "cannot open the client";
    if (GetParam().name_replaced) fs::rename(folder / "other.exe", folder / "KAVESK_MP.exe");
    SpawnRequest request;
    request.program = folder / "KAVESK_MP.exe";
    request.program_file = file.get();
    request.program_folder = held.get();
    request.working_folder = held.get();
    PosixPlatform p;
    auto child = p.spawn_detached(request);
    if (!child) return child.error();
    const auto pid = (*child)->pid();
    // Listed once the program it runs under its $0 has replaced the shell. An exec takes a moment, and a
    // list read within it shows the name of either side, so the list is read until it shows the name
    // the program keeps (the name it holds, when it holds it).
    (void)test::eventually([&] {
      const bool past_the_shell = read_whole_file("/proc/" + std::to_string(pid) + "/comm") == "sleep\n";
      for (const auto& e : p.process_snapshot().value_or(std::vector<ProcessEntry>{})) {
        if (e.pid == pid && past_the_shell) listed_as = e.exe_name;
      }
      return GetParam().name_replaced ? !listed_as.empty() : listed_as == "KAVESK_MP.exe";
    });
    ran = read_whole_file(folder / "ran").value_or("");
    (void)(*child)->terminate();
    return {};
  });
  ASSERT_EQ(failure, "");
  EXPECT_TRUE(ran.starts_with("judged ")) << ran;
  if (GetParam().name_replaced) return;
  EXPECT_TRUE(ran.ends_with("/KAVESK_MP.exe\n")) << ran;
  // By its real path, valid in whatever it starts, not one that only a holder of a descriptor can use.
  EXPECT_EQ(ran, "judged " + (fs::canonical(folder) / "KAVESK_MP.exe").string() + "\n");
  EXPECT_EQ(listed_as, "KAVESK_MP.exe");
}

INSTANTIATE_TEST_SUITE_P(, PosixHeldProgram,
                         ::testing::Values(HeldStart{"its_name_holds_it", false},
                                           HeldStart{"its_name_holds_another_file", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A program that came with the launcher (its window program) is judged as the client is, for the
// player: its whole way root's or the player's and writable by no one else unless sticky, the file the
// player's or root's (an installed program) with one name that no one else may write, and a link on
// the way only the player's or root's.
TEST(PosixJudgedProgram, PassesOnlyWhereNoOtherUserCanChangeIt) {
  if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
  test::TempDir dir;
  const fs::path place = dir / "place";
  const auto program = [](const fs::path& path, mode_t mode, uid_t owner) {
    test::write_file(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), mode);
    (void)::lchown(path.c_str(), owner, owner);
  };
  fs::create_directories(place);
  test::give_to_player(place);
  program(place / "players", 0755, test::PLAYER_UID);
  program(place / "roots", 0755, 0);
  program(place / "other_users", 0755, test::OTHER_UID);
  program(place / "writable_by_all", 0757, test::PLAYER_UID);
  fs::create_symlink("players", place / "players_link");
  (void)::lchown((place / "players_link").c_str(), test::PLAYER_UID, test::PLAYER_UID);
  fs::create_symlink("players", place / "other_users_link");
  (void)::lchown((place / "other_users_link").c_str(), test::OTHER_UID, test::OTHER_UID);
  program(place / "with_a_second_name", 0755, test::PLAYER_UID);
  fs::create_hard_link(place / "with_a_second_name", dir / "second_name_of_the_players");
  const fs::path open_folder = dir / "open";
  fs::create_directories(open_folder);
  ::chmod(open_folder.c_str(), 0777);
  program(open_folder / "players", 0755, test::PLAYER_UID);
  const fs::path sticky = test::shared_sticky_folder(dir / "sticky");
  program(sticky / "players", 0755, test::PLAYER_UID);
  test::open_the_way(place / "x");

  // A refusal says why: the part of the file rule the program fails, or the walk's word for its way.
  const std::string way = io_error_text(way_not_the_players());
  struct Case {
    fs::path path;
    bool passes;
    std::string why = "";
  };
  const std::vector<Case> cases{
      {place / "players", true},
      {place / "roots", true},
      {place / "players_link", true},
      {sticky / "players", true},
      {place / "other_users", false, "another user's file"},
      {place / "writable_by_all", false, "others may write to the file"},
      {place / "other_users_link", false, way},
      {place / "with_a_second_name", false, "the file has another name as well"},
      {open_folder / "players", false, way},
      {place / "missing", false, io_error_text(std::make_error_code(std::errc::no_such_file_or_directory))},
  };
  for (const auto& [path, passes, why] : cases) {
    std::string error;
    const auto failure = test::run_as_player([&]() -> std::string {
      const auto judged = judge_program(path);
      if (!judged) error = judged.error();
      return {};
    });
    ASSERT_EQ(failure, "");
    EXPECT_EQ(error.empty(), passes) << path << ": " << error;
    // A refusal names what was refused.
    if (!passes) {
      EXPECT_TRUE(error.starts_with(path.string() + ": ")) << error;
      EXPECT_EQ(error, path.string() + ": " + why);
    }
  }
}

// The desktop's handler is found on PATH and handed the address as one argument; a handler that
// fails is told as a failure.
TEST(PosixDesktop, OpensTheAddressThroughTheHandlerOnPath) {
  test::TempDir dir;
  const fs::path handler = dir / "bin" / "xdg-open";
  test::write_file(handler, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + (dir / "opened").string() +
                                "'\ncase \"$1\" in *fail*) exit 3;; esac\n");
  fs::permissions(handler, fs::perms::owner_all);
  const std::string path = (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  const ScopedEnv on_path("PATH", path.c_str());
  PosixPlatform p;
  EXPECT_TRUE(p.open_with_desktop("https://example.invalid/a b?c=1&d"));
  EXPECT_EQ(test::read_file(dir / "opened"), "https://example.invalid/a b?c=1&d|");
  const auto failed = p.open_with_desktop("https://example.invalid/fail");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "xdg-open failed");
}

// The work lets a window's process go this way when its link stalls: a process stopped (SIGSTOP, a
// debugger) never ends by itself, so it must be made to, and reaped.
TEST(PosixProcesses, AStoppedChildIsEndedAndReaped) {
  const auto sleep = judge_program("/bin/sleep");
  ASSERT_TRUE(sleep) << sleep.error();
  // Were it let go on rather than ended, it would still outlive the wait for its end.
  auto started = start_linked_program(*sleep, {test::outliving_every_wait()}, 3);
  ASSERT_TRUE(started) << started.error();
  const pid_t pid = started->pid;
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  std::atomic<bool> ended{false};
  std::thread letting_go([&] {
    end_child(pid, std::chrono::milliseconds(0));
    ended = true;
  });
  EXPECT_TRUE(test::eventually([&] { return ended.load(); }));
  // Lets a hung wait go, so that the test ends.
  if (!ended) ::kill(pid, SIGKILL);
  letting_go.join();
  errno = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace kavesk::platform
