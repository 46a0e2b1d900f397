// The launcher's window program as a second local user may meet it: the real launcher, run as the
// player (not root) from a folder others may make names in, with another user's program put at the
// window program's name before the start or after the launcher's own files were deleted.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/as_player.hpp"
#include "support/eventually.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

namespace kavesk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The launcher alone in a sticky folder both users may write to (as /tmp), run as the player with a
// home, runtime and temporary folder of the player's own, and no display.
class LauncherInASharedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef KAVESK_LAUNCHER_PATH
    GTEST_SKIP() << "the launcher's program is not built";
#else
    if (const auto why = other_user_unavailable()) GTEST_SKIP() << *why;
    shared_sticky_folder(shared);
    fs::create_directories(seen);
    ::chmod(seen.c_str(), 0777);
    for (const char* sub : {"config", "data", "runtime", "tmp"}) fs::create_directories(home / sub);
    give_to_player(home);
    ::chmod(home.c_str(), 0700);
    ::chmod((home / "runtime").c_str(), 0700);
    fs::copy_file(KAVESK_LAUNCHER_PATH, launcher());
    ::chmod(launcher().c_str(), 0755);
    give_to_player(launcher());
#endif
  }

  void TearDown() override {
    if (pid_ <= 0) return;
    // The launcher leads a process group of its own, with every program it started in it.
    ::kill(-pid_, SIGKILL);
    if (!status_) (void)::waitpid(pid_, nullptr, 0);
  }

  fs::path launcher() const {
    return shared / "kavesk-launcher";
  }
  fs::path window_program() const {
    return shared / "kavesk-launcher-window";
  }
  // Where another user's program, run as the player, writes that it ran.
  fs::path foreign_ran() const {
    return seen / "ran";
  }
  // Where the player's window program writes the process id of each window it runs as.
  fs::path windows() const {
    return seen / "windows";
  }

  // Another user's program at the window program's name.
  void other_users_program_at_the_window_programs_name() {
    write_file(window_program(), "#!/bin/sh\necho \"other-user program ran as uid $(id -u)\" >> '" +
                                     foreign_ran().string() + "'\n");
    ::chmod(window_program().c_str(), 0755);
    give_to_other_user(window_program());
  }

  // The player's own window program: a window that says it is up and, once the launcher has taken it
  // for up (it asks whether the window still answers), lives on without a word until it is killed.
  void players_window_program() {
    write_file(window_program(),
               "#!/bin/sh\n"
               "printf '%s\\n' '{\"op\":\"hello\",\"tray\":false,\"visible\":true}' >&3\n"
               "while IFS= read -r line <&3; do\n"
               "  case \"$line\" in *'\"ping\"'*) break ;; esac\n"
               "done\n"
               "echo $$ >> '" +
                   windows().string() + "'\nexec sleep 600\n");
    ::chmod(window_program().c_str(), 0755);
    give_to_player(window_program());
  }

  void start_launcher() {
    const std::vector<std::string> env_texts{
        "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
        "TMPDIR=" + (home / "tmp").string(),
        "PATH=/usr/bin:/bin",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
        "ASAN_OPTIONS=detect_leaks=0",
    };
    std::vector<char*> env;
    for (const auto& text : env_texts) env.push_back(const_cast<char*>(text.c_str()));
    env.push_back(nullptr);
    const std::string program = launcher().string();
    const std::string errors = (dir / "launcher.err").string();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::setsid();
      const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int null = ::open("/dev/null", O_RDWR);
      if (err < 0 || null < 0) ::_exit(126);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::execle("/usr/bin/setpriv", "setpriv", "--reuid=64001", "--regid=64001", "--clear-groups",
               program.c_str(), static_cast<char*>(nullptr), env.data());
      ::_exit(127);
    }
  }

  // Whether the launcher has ended by itself; its wait status is then kept.
  bool ended() {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }
  bool ended_with_failure() {
    return ended() && WIFEXITED(*status_) && WEXITSTATUS(*status_) != 0;
  }
  std::string errors() const {
    std::error_code ignored;
    return fs::exists(dir / "launcher.err", ignored) ? read_file(dir / "launcher.err") : std::string();
  }

  std::vector<pid_t> window_pids() const {
    std::vector<pid_t> pids;
    std::ifstream in(windows());
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  }

  bool other_users_program_ran() const {
    std::error_code ignored;
    return fs::exists(foreign_ran(), ignored);
  }
  std::string what_ran() const {
    return other_users_program_ran() ? read_file(foreign_ran()) : std::string();
  }

  TempDir dir;
  fs::path shared = dir / "shared";
  fs::path seen = dir / "seen";
  fs::path home = dir / "home";

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

TEST_F(LauncherInASharedFolder, AnotherUsersFileAtTheWindowProgramsNameNeverRuns) {
  other_users_program_at_the_window_programs_name();
  start_launcher();
  EXPECT_TRUE(eventually([&] { return ended() || other_users_program_ran(); }));
  EXPECT_FALSE(other_users_program_ran()) << what_ran();
  // With no window it may trust, the launcher says so where it can, and ends.
  EXPECT_TRUE(ended_with_failure());
  EXPECT_NE(errors().find("window program"), std::string::npos) << errors();
}

TEST_F(LauncherInASharedFolder, ItsFilesDeletedWhileItRunsLeaveNoOtherUsersProgramToStart) {
  players_window_program();
  start_launcher();
  ASSERT_TRUE(eventually([&] { return !window_pids().empty() || ended(); }));
  ASSERT_EQ(window_pids().size(), 1u) << errors();

  fs::remove(launcher());
  fs::remove(window_program());
  other_users_program_at_the_window_programs_name();
  // The window crashes: the launcher starts another.
  ::kill(window_pids().front(), SIGKILL);

  EXPECT_TRUE(eventually([&] { return window_pids().size() >= 2 || other_users_program_ran() || ended(); }));
  EXPECT_FALSE(other_users_program_ran()) << what_ran();
  // The window came back from the file that was judged, or the launcher ended with its error.
  EXPECT_TRUE(window_pids().size() >= 2 || ended_with_failure()) << errors();
}

}  // namespace
}  // namespace kavesk::test
