// The launcher's window program as a second local user may meet it: the real launcher, run as the
// player (not root) from a folder others may make names in, with another user's program put at the
// window program's name before the start or after the launcher's own files were deleted.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.hpp"
#include "platform/fake/fake_platform.hpp"
#include "support/as_player.hpp"
#include "support/eventually.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

namespace kavesk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How a start differs from the player's usual one: variables set otherwise (an empty value leaves the
// variable unset) and the umask it runs under.
struct StartAs {
  std::map<std::string, std::string> env;
  mode_t umask = 022;
};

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
    // Each launcher leads a process group of its own, with every program it started in it.
    for (const pid_t pid : others_) {
      ::kill(-pid, SIGKILL);
      if (pid != pid_ || !status_) (void)::waitpid(pid, nullptr, 0);
    }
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

  // The player's window program that answers the launcher's pings and writes down every other
  // message it hears from the launcher, one a line.
  void players_listening_window_program() {
    write_file(window_program(), R"(#!/bin/sh
printf '%s\n' '{"op":"hello","tray":false,"visible":true}' >&3
echo $$ >> ')" + windows().string() + R"('
while IFS= read -r line <&3; do
  case "$line" in
  *'"ping"'*) id=${line#*'"id":'}; printf '{"op":"reply","id":%s}\n' "${id%%[!0-9]*}" >&3 ;;
  *) printf '%s\n' "$line" >> ')" + heard().string() +
                                     R"(' ;;
  esac
done
exec sleep 600
)");
    ::chmod(window_program().c_str(), 0755);
    give_to_player(window_program());
  }
  fs::path heard() const {
    return seen / "heard";
  }
  std::string what_the_window_heard() const {
    std::error_code ignored;
    return fs::exists(heard(), ignored) ? read_file(heard()) : std::string();
  }

  void start_launcher(const StartAs& as = {}) {
    pid_ = start_another(as);
  }

  // One more start of the launcher, beside whatever runs; its errors go to `errors_file`.
  pid_t start_another(const StartAs& as = {}, const std::string& errors_file = "launcher.err") {
    std::map<std::string, std::string> vars{
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_RUNTIME_DIR", (home / "runtime").string()},
        {"TMPDIR", (home / "tmp").string()},
        {"PATH", "/usr/bin:/bin"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
        {"ASAN_OPTIONS", "detect_leaks=0"},
    };
    for (const auto& [name, value] : as.env) vars[name] = value;
    std::vector<std::string> env_texts;
    for (const auto& [name, value] : vars) {
      if (!value.empty()) env_texts.push_back(name + "=" + value);
    }
    std::vector<char*> env;
    for (const auto& text : env_texts) env.push_back(const_cast<char*>(text.c_str()));
    env.push_back(nullptr);
    const std::string program = launcher().string();
    const std::string errors = (dir / errors_file).string();
    const pid_t pid = ::fork();
    EXPECT_GE(pid, 0);
    if (pid == 0) {
      ::setsid();
      ::umask(as.umask);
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
    if (pid > 0) others_.push_back(pid);
    return pid;
  }

  // A later start beside the running launcher, whose window is the player's listening one: it ends
  // with 0, and the running launcher's window, the only one still, hears that it is to show itself.
  void a_later_start_hands_over(const StartAs& as) {
    const pid_t later = start_another(as, "later.err");
    const auto status = ended_within(later);
    ASSERT_TRUE(status) << "the later start runs beside the first: " << errors("later.err");
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << errors("later.err");
    EXPECT_TRUE(eventually([&] {
      return what_the_window_heard().find(R"("op":"show")") != std::string::npos;
    })) << what_the_window_heard()
        << errors("later.err");
    EXPECT_EQ(window_pids().size(), 1u);
    EXPECT_FALSE(ended()) << errors();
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
  std::string errors(const std::string& errors_file = "launcher.err") const {
    std::error_code ignored;
    return fs::exists(dir / errors_file, ignored) ? read_file(dir / errors_file) : std::string();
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
  std::vector<pid_t> others_;
};

TEST_F(LauncherInASharedFolder, AnotherUsersFileAtTheWindowProgramsNameNeverRuns) {
  other_users_program_at_the_window_programs_name();
  start_launcher();
  EXPECT_TRUE(eventually([&] { return ended() || other_users_program_ran(); }));
  EXPECT_FALSE(other_users_program_ran()) << what_ran();
  // With no window it may trust, the launcher says so where it can, and ends.
  EXPECT_TRUE(ended_with_failure());
  EXPECT_NE(errors().find("программа окна"), std::string::npos) << errors();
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

// The launcher's data folder, made by the launcher under a umask of 0: nobody else may put a file there
// (an end for the page to show, settings), though others may reach it.
TEST_F(LauncherInASharedFolder, AtUmaskZeroItsDataFolderTakesNoOtherUsersFile) {
  const fs::path config = dir / "open" / "config";
  fs::create_directories(config);
  give_to_player(dir / "open");
  open_the_way(config / "KAVESK");
  players_listening_window_program();
  start_launcher({.env = {{"XDG_CONFIG_HOME", config.string()}}, .umask = 0});
  ASSERT_TRUE(eventually([&] { return !window_pids().empty() || ended(); }));
  ASSERT_EQ(window_pids().size(), 1u) << errors();

  const fs::path data = config / "KAVESK";
  struct stat info {};
  ASSERT_EQ(::stat(data.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, PLAYER_UID);
  EXPECT_EQ(info.st_mode & 022, 0u) << std::oct << (info.st_mode & 07777);
  EXPECT_FALSE(
      as_other_user(data, R"(echo '[{"work":"gameDownload","reply":{"ok":false}}]' > unshown-ends.json)"));
  EXPECT_FALSE(as_other_user(data, R"(echo '{"clientDir":"/theirs"}' > config.json)"));
}

// A data folder another user may write to (theirs, or the player's opened to all) holds nothing the
// launcher may take as the player's: the start says which folder it is, ends, and leaves it as it is.
TEST_F(LauncherInASharedFolder, ADataFolderOthersMayWriteIsLeftAndTheStartSaysSo) {
  players_listening_window_program();
  const std::pair<const char*, uid_t> owners[] = {{"another_users", OTHER_UID}, {"the_players", PLAYER_UID}};
  for (const auto& [whose, owner] : owners) {
    const fs::path config = dir / whose / "config";
    const fs::path data = config / "KAVESK";
    fs::create_directories(data);
    give_to_player(dir / whose);
    open_the_way(data);
    write_file(data / "config.json", R"({"clientDir":"/their/client"})");
    write_file(data / "unshown-ends.json", R"([{"work":"gameDownload","reply":{"ok":false,"error":"x"}}])");
    give_to(data, owner, owner);
    ::chmod(data.c_str(), 0777);
    const auto before = contents_of(data);

    const std::string errors_file = std::string(whose) + ".err";
    const pid_t start = start_another({.env = {{"XDG_CONFIG_HOME", config.string()}}}, errors_file);
    const auto status = ended_within(start);
    ASSERT_TRUE(status) << whose << ": the launcher runs on it";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << whose;
    EXPECT_NE(errors(errors_file).find(data.string()), std::string::npos)
        << whose << ": " << errors(errors_file);
    EXPECT_EQ(contents_of(data), before) << whose;
    EXPECT_TRUE(window_pids().empty()) << whose;
  }
}

// Saves of config.json killed part way leave their temporaries; the next start takes them away, and
// only them.
TEST_F(LauncherInASharedFolder, WhatKilledSavesLeftGoesAtTheNextStart) {
  platform::FakePlatform saving(dir / "saving");
  saving.roaming = home / "config";
  LauncherSettings record;
  record.clientBuild = 7;
  for (int i = 0; i < 100; ++i) record.gameDirs.push_back("/games/copy-" + std::to_string(i));
  const fs::path data = home / "config" / "KAVESK";
  // The player's saves, forked while this test runs no thread but its own: one whole, then 30 killed.
  const auto saver = [&](int saves) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setresgid(PLAYER_GID, PLAYER_GID, PLAYER_GID) != 0 ||
          ::setresuid(PLAYER_UID, PLAYER_UID, PLAYER_UID) != 0)
        ::_exit(1);
      for (int save = 0; saves == 0 || save < saves; ++save) {
        if (!save_settings(saving, record)) ::_exit(2);
      }
      ::_exit(0);
    }
    return pid;
  };
  const pid_t first = saver(1);
  ASSERT_GE(first, 0);
  const auto saved_once = ended_within(first);
  ASSERT_TRUE(saved_once && WIFEXITED(*saved_once) && WEXITSTATUS(*saved_once) == 0);
  for (int kill = 0; kill < 30; ++kill) {
    const pid_t killed = saver(0);
    ASSERT_GE(killed, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(3000 + 211 * kill));
    ::kill(killed, SIGKILL);
    ::waitpid(killed, nullptr, 0);
  }
  // One such leftover at least, whatever the kills hit; and a name of the player's that only looks like one.
  write_file(data / "config.json.tmp-0123456789ab", "{\n  \"clearCa");
  write_file(data / "config.json.tmp-kept-by-hand", "notes");
  give_to_player(data);
  const auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("config.json.tmp-") && name != "config.json.tmp-kept-by-hand")
        names.push_back(name);
    }
    return names;
  };
  ASSERT_FALSE(leftovers().empty());
  const std::string saved = read_file(data / "config.json");
  EXPECT_EQ(saved, settings_text(record));

  players_listening_window_program();
  start_launcher();
  ASSERT_TRUE(eventually([&] { return !window_pids().empty() || ended(); }));
  ASSERT_EQ(window_pids().size(), 1u) << errors();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(read_file(data / "config.json"), saved);
  EXPECT_EQ(read_file(data / "config.json.tmp-kept-by-hand"), "notes");
}

// Without a runtime folder of the player's the guard is in the data folder. At these lengths of its
// path the guard's socket is longer than a socket address holds, and then its lock longer than any
// path: a later start still reaches the running launcher, whose window comes forward, and ends.
struct LongDataPathCase {
  const char* name;
  std::size_t length;  // of the folder the data folder is in
  friend void PrintTo(const LongDataPathCase& c, std::ostream* os) { *os << c.name; }
};

class LauncherAtALongDataPath : public LauncherInASharedFolder,
                                public ::testing::WithParamInterface<LongDataPathCase> {};

TEST_P(LauncherAtALongDataPath, ALaterStartShowsTheRunningLaunchersWindow) {
  fs::path config = home / "config";
  while (config.string().size() < GetParam().length) {
    const std::size_t left = GetParam().length - config.string().size();
    config /= std::string(std::clamp<std::size_t>(left - 1, 1, 200), 'k');
  }
  fs::create_directories(config);
  give_to_player(home);
  // The lock's path is too long for the path calls that would clean up after the test.
  struct Cleared {
    fs::path guard;
    ~Cleared() {
      const int folder = ::open(guard.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (folder < 0) return;
      for (const char* name : {"KAVESK-Launcher-Instance.lock", "KAVESK-Launcher-Instance.sock"})
        (void)::unlinkat(folder, name, 0);
      ::close(folder);
    }
  } cleared{config / "KAVESK" / "instance"};

  players_listening_window_program();
  const StartAs without_runtime{.env = {{"XDG_CONFIG_HOME", config.string()}, {"XDG_RUNTIME_DIR", ""}}};
  start_launcher(without_runtime);
  ASSERT_TRUE(eventually([&] { return !window_pids().empty() || ended(); }));
  ASSERT_EQ(window_pids().size(), 1u) << errors();

  a_later_start_hands_over(without_runtime);
}

INSTANTIATE_TEST_SUITE_P(, LauncherAtALongDataPath,
                         ::testing::Values(LongDataPathCase{"socket_longer_than_an_address", 120},
                                           LongDataPathCase{"lock_past_path_max", 4060}),
                         [](const auto& info) { return std::string(info.param.name); });

// What becomes of the folder the running launcher took its guard in, while it runs: what a logout
// and a new login do to the player's runtime folder while the work runs on without a screen, or the
// guard's own folder renamed away where there is no runtime folder. A later start still finds the
// running launcher, whose window comes forward, and ends: one launcher writes the settings.
struct GuardFolderCase {
  const char* name;
  StartAs start;
  std::function<void(const fs::path& home)> remake;
  friend void PrintTo(const GuardFolderCase& c, std::ostream* os) { *os << c.name; }
};

class GuardFolderMadeAnew : public LauncherInASharedFolder,
                            public ::testing::WithParamInterface<GuardFolderCase> {};

TEST_P(GuardFolderMadeAnew, ALaterStartFindsTheRunningLauncherAndShowsItsWindow) {
  players_listening_window_program();
  start_launcher(GetParam().start);
  ASSERT_TRUE(eventually([&] { return !window_pids().empty() || ended(); }));
  ASSERT_EQ(window_pids().size(), 1u) << errors();

  GetParam().remake(home);
  a_later_start_hands_over(GetParam().start);
}

INSTANTIATE_TEST_SUITE_P(, GuardFolderMadeAnew,
                         ::testing::Values(GuardFolderCase{"runtime_folder_removed_and_made_again",
                                                           {},
                                                           [](const fs::path& home) {
                                                             const fs::path runtime = home / "runtime";
                                                             fs::remove_all(runtime);
                                                             fs::create_directory(runtime);
                                                             ::chmod(runtime.c_str(), 0700);
                                                             give_to_player(runtime);
                                                           }},
                                           GuardFolderCase{"guard_folder_renamed_away",
                                                           {.env = {{"XDG_RUNTIME_DIR", ""}}},
                                                           [](const fs::path& home) {
                                                             const fs::path data = home / "config" / "KAVESK";
                                                             fs::rename(data / "instance",
                                                                        data / "instance-away");
                                                           }}),
                         [](const auto& info) { return std::string(info.param.name); });

// A dotfile manager links the data folder under ~/.config to a folder of the player's alone elsewhere:
// the player's link, in the player's folder, to the player's folder is the player's, and the launcher
// starts with its window and keeps its settings there.
TEST_F(LauncherInASharedFolder, ADataFolderThatIsThePlayersLinkToTheirOwnFolderIsTheirs) {
  const fs::path kept = home / "dotfiles" / "kavesk";
  fs::create_directories(kept);
  write_file(kept / "config.json", R"({"clientBuild":7})");
  ::chmod(kept.c_str(), 0700);
  fs::create_directory_symlink(kept, home / "config" / "KAVESK");
  give_to_player(home);
  players_listening_window_program();
  start_launcher();
  ASSERT_TRUE(eventually([&] { return !window_pids().empty() || ended(); }));
  EXPECT_EQ(window_pids().size(), 1u) << errors();
  EXPECT_FALSE(ended()) << errors();
  EXPECT_TRUE(fs::is_symlink(home / "config" / "KAVESK"));
}

}  // namespace
}  // namespace kavesk::test
