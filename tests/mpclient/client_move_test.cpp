// Moving the client folder with a player who is not root and another local user beside: what the
// copy reads and writes, and the folders the move makes on the way to its target.

#include "mpclient/client_move.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "clientenv/client_dir.hpp"
#include "clientenv/folders.hpp"
#include "support/app_fixture.hpp"
#include "support/as_player.hpp"
#include "support/other_user.hpp"
#include "support/patience.hpp"
#include "support/private_mount.hpp"

namespace kavesk::mpclient {
namespace {

namespace fs = std::filesystem;
using test::contents_of;
using test::read_file;
using test::write_file;

class IgnoredEvents : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
};

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class ClientMoveBesideAnotherUser : public test::AppFixture {
 protected:
  void SetUp() override {
    if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
    clientenv::store_client_dir(std::nullopt);
    test::open_the_way(dir / "inside");
    // The launcher's own folders are the player's, as on the player's machine.
    for (const auto& own : {platform.roaming, platform.local, platform.temp}) {
      fs::create_directories(own);
      test::give_to_player(own);
    }
  }
  void TearDown() override { clientenv::store_client_dir(std::nullopt); }

  // A client of the player's, 0755 with a 0755 program and a note only the player may read, in a
  // folder of the player's; made current.
  fs::path players_client(const fs::path& folder) {
    write_file(folder / "KAVESK_MP.exe", "exe");
    write_file(folder / "components.json", "{}");
    write_file(folder / "citizen" / "ui.zip", "ui");
    write_file(folder / "notes.txt", "the player's notes");
    fs::permissions(folder / "KAVESK_MP.exe", fs::perms(0755));
    fs::permissions(folder / "notes.txt", fs::perms(0600));
    test::give_to_player(folder.parent_path());
    fs::permissions(folder.parent_path(), fs::perms(0755));
    EXPECT_TRUE(clientenv::save_client_dir(state, platform, folder, true));
    test::give_to_player(platform.roaming);
    return folder;
  }

  // Whether the other user can read the file.
  static bool other_user_reads(const fs::path& file) {
    return test::as_other_user("/", "cat '" + file.string() + "' >/dev/null 2>&1");
  }
  // Every file below the folder that holds these bytes, wherever it sits.
  static std::vector<fs::path> files_holding(const fs::path& folder, const std::string& bytes) {
    std::vector<fs::path> found;
    for (const auto& [name, content] : contents_of(folder))
      if (content == bytes) found.push_back(folder / name);
    return found;
  }

  // A drive of the test's own, the player's, for a target the move must copy to.
  const test::PrivateTmpfs& other_drive(const std::string& size = "16m") {
    drive_.emplace(dir / "drive", size);
    if (!drive_->unavailable()) test::give_to_player(drive_->path());
    return *drive_;
  }

  // The player moves the client to the target; `mid_copy` runs once the copy has listed the client
  // folder, as it asks for the target's free space.
  std::string move_as_player(const fs::path& to, const std::function<void()>& mid_copy) {
    platform.on_free_space = [](const fs::path&) { test::ask_the_test(); };
    return test::run_as_player(
        [&] {
          IgnoredEvents events;
          auto done = move_client_folder(platform, state, events, to);
          return done ? std::string() : done.error();
        },
        mid_copy);
  }

 private:
  std::optional<test::PrivateTmpfs> drive_;
};

// The copy keeps each file's own modes: a note only the player may read stays so in the new folder,
// and a program stays one.
TEST_F(ClientMoveBesideAnotherUser, TheCopyKeepsEachFilesModes) {
  const fs::path from = players_client(dir / "games" / "KAVESK_MP");
  const auto& drive = other_drive();
  if (drive.unavailable()) GTEST_SKIP() << *drive.unavailable();
  const fs::path to = drive.path() / "KAVESK_MP";
  const auto names = {"KAVESK_MP.exe", "notes.txt", "components.json", "citizen/ui.zip"};
  const auto before = contents_of(from);
  std::map<std::string, mode_t> modes;
  for (const char* name : names) modes[name] = mode_of(from / name);

  ASSERT_EQ(move_as_player(to, {}), "");
  EXPECT_EQ(contents_of(to), before);
  for (const char* name : names) EXPECT_EQ(mode_of(to / name), modes[name]) << name;
  EXPECT_FALSE(other_user_reads(to / "notes.txt"));
}

// A sub-folder of the client is replaced by a link to a private folder of the player's after the copy
// listed the client folder: by the other user, where the sub-folder's parent was left open to all, or
// by whoever can change the player's folders. The private file behind the link never becomes readable
// by the other user, and the player is told why the move stopped.
struct SwappedSubfolder {
  const char* name;
  unsigned data_mode;  // of the folder holding the swapped one
  bool by_other_user;
  std::string text;
};

class ClientMoveSwappedSubfolder : public ClientMoveBesideAnotherUser,
                                   public ::testing::WithParamInterface<SwappedSubfolder> {};

TEST_P(ClientMoveSwappedSubfolder, HandsNothingPrivateToTheOtherUser) {
  const fs::path from = dir / "games" / "KAVESK_MP";
  const std::string secret = "the player's key, 0600";
  write_file(from / "data" / "cache" / "key", std::string(secret.size(), 'c'));
  players_client(from);
  ASSERT_EQ(::chmod((from / "data").c_str(), GetParam().data_mode), 0);
  const fs::path home = dir / "home";
  write_file(home / "private" / "key", secret);
  test::give_to_player(home);
  fs::permissions(home / "private", fs::perms::owner_all);
  fs::permissions(home / "private" / "key", fs::perms(0600));
  const auto& drive = other_drive();
  if (drive.unavailable()) GTEST_SKIP() << *drive.unavailable();
  std::atomic<bool> swapped{false};
  const auto swap = [&] {
    if (GetParam().by_other_user) {
      swapped = test::as_other_user(
          from / "data", "mv cache cache.old && ln -s '" + (home / "private").string() + "' cache");
    } else {
      fs::rename(from / "data" / "cache", from / "data" / "cache.old");
      fs::create_directory_symlink(home / "private", from / "data" / "cache");
      swapped = true;
    }
  };

  const std::string copied = move_as_player(drive.path() / "KAVESK_MP", swap);

  // The player's own folders pass the listing, so the swap in them is always made.
  if (!GetParam().by_other_user) {
    EXPECT_TRUE(swapped);
  }
  EXPECT_THAT(copied, ::testing::HasSubstr(GetParam().text));
  for (const auto& file : files_holding(drive.path(), secret)) EXPECT_FALSE(other_user_reads(file)) << file;
  EXPECT_EQ(read_file(home / "private" / "key"), secret);
}

INSTANTIATE_TEST_SUITE_P(, ClientMoveSwappedSubfolder,
                         ::testing::Values(SwappedSubfolder{"in_a_folder_open_to_all", 0777, true,
                                                            std::string(clientenv::NOT_THE_PLAYERS_FOLDER)},
                                           SwappedSubfolder{"in_a_folder_of_the_players", 0755, false,
                                                            "Файл data/cache изменился во время переноса"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The move's target lies in a folder still missing below a folder shared with the other user (sticky,
// as /tmp is). Right after the move's check, the other user makes that folder: theirs, open to all,
// or a link to a private folder of the player's. The client is not moved into it, nothing is made
// there, and the client stays where it was.
struct LateParent {
  const char* name;
  const char* script;  // run as the other user in the shared folder; PRIVATE: the player's private folder
};

class ClientMoveLateParent : public ClientMoveBesideAnotherUser,
                             public ::testing::WithParamInterface<LateParent> {};

TEST_P(ClientMoveLateParent, ReceivesNothing) {
  const fs::path from = players_client(dir / "old" / "KAVESK_MP");
  const fs::path shared = test::shared_sticky_folder(dir / "shared");
  const fs::path home = dir / "home";
  write_file(home / "private" / "notes.txt", "private notes");
  test::give_to_player(home);
  fs::permissions(home / "private", fs::perms::owner_all);
  const fs::path to = shared / "games" / "KAVESK_MP";
  std::string script = GetParam().script;
  if (const auto at = script.find("PRIVATE"); at != std::string::npos)
    script.replace(at, 7, (home / "private").string());
  std::atomic<int> made{0};
  platform.on_folder_ownership = [&, asked = false](const fs::path& path) mutable {
    if (path != to || asked) return;
    asked = true;
    test::ask_the_test();
  };

  const std::string moved = test::run_as_player(
      [&] {
        IgnoredEvents events;
        auto done = move_client_folder(platform, state, events, to);
        return done ? std::string() : done.error();
      },
      [&] { made += test::as_other_user(shared, script) ? 1 : 0; });

  ASSERT_EQ(made, 1);
  EXPECT_EQ(moved, clientenv::NOT_THE_PLAYERS_FOLDER);
  EXPECT_EQ(read_file(from / "KAVESK_MP.exe"), "exe");
  EXPECT_EQ(contents_of(home / "private"),
            (std::map<std::string, std::string>{{"notes.txt", "private notes"}}));
  if (fs::is_directory(fs::symlink_status(shared / "games"))) {
    EXPECT_TRUE(fs::is_empty(shared / "games"));
  }
}

INSTANTIATE_TEST_SUITE_P(, ClientMoveLateParent,
                         ::testing::Values(LateParent{"their_folder_open_to_all", "mkdir -m 0777 games"},
                                           LateParent{"their_link_to_a_private_folder",
                                                      "ln -s PRIVATE games"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The folders a move makes on the way to its target are the player's, and no one else may write to
// them, whatever the player's umask or a default access list of the folder above would give.
struct MadeOnTheWay {
  const char* name;
  mode_t umask;
  const char* default_acl;  // of the folder above, when there is one
};

class ClientMoveMadeOnTheWay : public ClientMoveBesideAnotherUser,
                               public ::testing::WithParamInterface<MadeOnTheWay> {};

TEST_P(ClientMoveMadeOnTheWay, IsThePlayersAlone) {
  const fs::path from = players_client(dir / "old" / "KAVESK_MP");
  const fs::path above = dir / "new";
  fs::create_directories(above);
  test::give_to_player(above);
  if (GetParam().default_acl != nullptr) {
    acl_t acl = ::acl_from_text(GetParam().default_acl);
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(::acl_set_file(above.c_str(), ACL_TYPE_DEFAULT, acl), 0);
    ::acl_free(acl);
  }
  const fs::path to = above / "a" / "b" / "KAVESK_MP";

  const std::string moved = test::run_as_player([&] {
    ::umask(GetParam().umask);
    IgnoredEvents events;
    auto done = move_client_folder(platform, state, events, to);
    return done ? std::string() : done.error();
  });

  ASSERT_EQ(moved, "");
  EXPECT_EQ(read_file(to / "KAVESK_MP.exe"), "exe");
  for (const auto& made : {above / "a", above / "a" / "b"}) {
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, test::PLAYER_UID) << made;
    EXPECT_EQ(info.st_mode & 07777, 0755u) << made;
    EXPECT_FALSE(test::as_other_user(made, "touch theirs 2>/dev/null")) << made;
  }
}

INSTANTIATE_TEST_SUITE_P(, ClientMoveMadeOnTheWay,
                         ::testing::Values(MadeOnTheWay{"umask_0", 0, nullptr},
                                           MadeOnTheWay{"default_access_list_naming_the_other_user", 022,
                                                        "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The player moves the client to another drive. A file of the player's there that the copy does not
// carry (others may write it, or it has a second name in the client folder) stops the move, named,
// and the client, the file and the settings stay as they were. Whatever else the copy does not carry
// (root's file, another user's link, what holds no data, a folder of another user's with a file of
// the player's in it, a file of the player's another user gave a name of theirs) is never deleted by
// the move: it stays in the old folder, which the reply says is not cleaned, and the old folder loses
// all that was carried.
struct LeftInTheClient {
  const char* name;
  // Puts it in the client folder, as root, while the client folder is the player's.
  std::function<void(const fs::path& client)> leave;
  const char* refusal;  // what the move says, or none when it moves
  // What the copy does not carry, below the client folder, with the folders that hold it.
  std::vector<std::string> stays = {};
};

class ClientMoveToAnotherDrive : public ClientMoveBesideAnotherUser,
                                 public ::testing::WithParamInterface<LeftInTheClient> {};

TEST_P(ClientMoveToAnotherDrive, LosesNothingOfThePlayersAndLeavesOutWhatHoldsNoData) {
  const fs::path from = dir / "games" / "KAVESK_MP";
  write_file(from / "data" / "my-notes.txt", "the player's notes");
  players_client(from);
  GetParam().leave(from);
  const test::PrivateTmpfs drive(dir / "drive");
  if (drive.unavailable()) GTEST_SKIP() << *drive.unavailable();
  test::give_to_player(drive.path());
  const fs::path to = drive.path() / "KAVESK_MP";
  const auto before = contents_of(from);
  std::optional<bool> cleaned;

  const std::string moved = test::run_as_player([&] {
    IgnoredEvents events;
    auto done = move_client_folder(platform, state, events, to);
    if (done) cleaned = *done;
    return done ? std::string() : done.error();
  });

  if (GetParam().refusal != nullptr) {
    EXPECT_EQ(moved, GetParam().refusal);
    EXPECT_EQ(contents_of(from), before);
    EXPECT_EQ(clientenv::current_client_dir(platform), from);
    EXPECT_FALSE(fs::exists(to));
    return;
  }
  ASSERT_EQ(moved, "");
  EXPECT_EQ(clientenv::current_client_dir(platform), to);
  EXPECT_EQ(read_file(to / "data" / "my-notes.txt"), "the player's notes");
  EXPECT_EQ(read_file(to / "KAVESK_MP.exe"), "exe");
  for (const auto& entry : fs::recursive_directory_iterator(to))
    EXPECT_TRUE(entry.is_regular_file() || entry.is_directory()) << entry.path();
  std::map<std::string, std::string> kept;
  for (const auto& name : GetParam().stays) {
    kept[name] = before.at(name);
    if (before.at(name) != "/") {
      EXPECT_FALSE(fs::exists(fs::symlink_status(to / name))) << name;
    }
  }
  EXPECT_EQ(contents_of(from), kept);
  EXPECT_EQ(cleaned, std::optional<bool>(false));
}

void set_acl(const fs::path& path, const char* text) {
  acl_t acl = ::acl_from_text(text);
  ASSERT_NE(acl, nullptr);
  EXPECT_EQ(::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl), 0);
  ::acl_free(acl);
}

// A socket bound at the path, gone from the process at once: only its name stays.
void leave_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.native().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

void to_other_user(const fs::path& path) {
  EXPECT_EQ(::lchown(path.c_str(), test::OTHER_UID, test::OTHER_UID), 0) << path;
}

INSTANTIATE_TEST_SUITE_P(
    , ClientMoveToAnotherDrive,
    ::testing::Values(
        LeftInTheClient{
            "a_file_anyone_may_write",
            [](const fs::path& c) { fs::permissions(c / "data" / "my-notes.txt", fs::perms(0666)); },
            "Файл data/my-notes.txt открыт для записи другим, и перенос потерял бы его. Закройте его "
            "для записи другим и повторите"},
        LeftInTheClient{
            "a_file_its_group_with_another_member_may_write",
            [](const fs::path& c) {
              const fs::path notes = c / "data" / "my-notes.txt";
              EXPECT_EQ(::chown(notes.c_str(), test::PLAYER_UID, test::OTHER_UID), 0);
              fs::permissions(notes, fs::perms(0664));
            },
            "Файл data/my-notes.txt открыт для записи другим, и перенос потерял бы его. Закройте его "
            "для записи другим и повторите"},
        LeftInTheClient{
            "a_file_whose_access_list_names_another_user",
            [](const fs::path& c) {
              set_acl(c / "data" / "my-notes.txt", "u::rw-,g::r--,o::r--,u:65534:rw-,m::rw-");
            },
            "Файл data/my-notes.txt открыт для записи другим, и перенос потерял бы его. Закройте его "
            "для записи другим и повторите"},
        LeftInTheClient{
            "a_file_with_a_second_name_in_the_client",
            [](const fs::path& c) {
              EXPECT_EQ(::link((c / "data" / "my-notes.txt").c_str(), (c / "notes-again.txt").c_str()), 0);
            },
            "Файл data/my-notes.txt имеет другие имена в папке KAVESK_MP, и перенос потерял бы его. "
            "Оставьте ему одно имя и повторите"},
        LeftInTheClient{"their_pipe",
                        [](const fs::path& c) {
                          EXPECT_EQ(::mkfifo((c / "data" / "pipe").c_str(), 0666), 0);
                          to_other_user(c / "data" / "pipe");
                        },
                        nullptr,
                        {"data", "data/pipe"}},
        LeftInTheClient{"their_socket",
                        [](const fs::path& c) {
                          leave_socket(c / "socket");
                          to_other_user(c / "socket");
                        },
                        nullptr,
                        {"socket"}},
        LeftInTheClient{"their_device",
                        [](const fs::path& c) {
                          EXPECT_EQ(
                              ::mknod((c / "citizen" / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
                          to_other_user(c / "citizen" / "null");
                        },
                        nullptr,
                        {"citizen", "citizen/null"}},
        LeftInTheClient{"their_link",
                        [](const fs::path& c) {
                          fs::create_symlink("KAVESK_MP.exe", c / "their-link");
                          to_other_user(c / "their-link");
                        },
                        nullptr,
                        {"their-link"}},
        // What one run of anything under sudo leaves.
        LeftInTheClient{"a_file_of_roots",
                        [](const fs::path& c) { write_file(c / "data" / "roots.txt", "root's"); },
                        nullptr,
                        {"data", "data/roots.txt"}},
        LeftInTheClient{"the_players_file_in_a_folder_of_theirs_open_to_all",
                        [](const fs::path& c) {
                          write_file(c / "theirs" / "mine.txt", "the player's, in their folder");
                          test::give_to_player(c / "theirs" / "mine.txt");
                          to_other_user(c / "theirs");
                          fs::permissions(c / "theirs", fs::perms(0777));
                        },
                        nullptr,
                        {"theirs", "theirs/mine.txt"}},
        // Where the system lets anyone link anyone's files (protected_hardlinks 0).
        LeftInTheClient{"the_players_file_another_user_linked_in_their_folder",
                        [](const fs::path& c) {
                          write_file(c / "data" / "shared.txt", "the player's, linked by them");
                          test::give_to_player(c / "data" / "shared.txt");
                          const fs::path theirs = c.parent_path().parent_path() / "theirs";
                          fs::create_directories(theirs);
                          to_other_user(theirs);
                          EXPECT_EQ(::link((c / "data" / "shared.txt").c_str(), (theirs / "link").c_str()),
                                    0);
                        },
                        nullptr,
                        {"data", "data/shared.txt"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The events of a move, handed to the test as they come.
class ProgressHook : public EventSink {
 public:
  explicit ProgressHook(std::function<void()> on_progress) : on_progress_(std::move(on_progress)) {}
  void emit(std::string_view name, const nlohmann::json&) override {
    if (name == events::client_move_progress) on_progress_();
  }

 private:
  std::function<void()> on_progress_;
};

// Writes the bytes over the file's own, in place, through a descriptor opened before and then closed:
// the same file, its length kept. (The writer runs on the copy's own thread, in its progress event: an
// opening for writing there would wait on the copy's read lease, which that very thread holds.)
void rewrite_in_place(int fd, const std::string& bytes) {
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// While the copy to another drive reads a large file of the client, the file is rewritten in place
// with other bytes of the same length: once, or written again and again until the move ends. A torn
// copy never takes the original's place: the file rewritten once is copied again and carried whole;
// one that keeps being written stops the move, named, and the client stays where it was, whole.
struct RewrittenDuringTheCopy {
  const char* name;
  bool without_end;
};

class ClientMoveRewrittenDuringTheCopy : public ClientMoveBesideAnotherUser,
                                         public ::testing::WithParamInterface<RewrittenDuringTheCopy> {};

TEST_P(ClientMoveRewrittenDuringTheCopy, IsNeverCarriedTorn) {
  const fs::path from = dir / "games" / "KAVESK_MP";
  const std::size_t size = 24u << 20;
  write_file(from / "big.rpf", std::string(size, 'a'));
  players_client(from);
  const auto& drive = other_drive("128m");
  if (drive.unavailable()) GTEST_SKIP() << *drive.unavailable();
  const fs::path to = drive.path() / "KAVESK_MP";
  const std::string rewritten(size, 'b');
  std::atomic<bool> moving{true};
  std::thread writer;
  bool once = false;
  const int rewriter = ::open((from / "big.rpf").c_str(), O_WRONLY | O_CLOEXEC);
  // The first percent comes a block into the large file: the copy is reading it then.
  ProgressHook events([&] {
    if (std::exchange(once, true)) return;
    rewrite_in_place(rewriter, rewritten);
    if (!GetParam().without_end) return;
    writer = std::thread([&] {
      const int fd = ::open((from / "big.rpf").c_str(), O_WRONLY | O_CLOEXEC);
      while (moving && fd >= 0) (void)::pwrite(fd, "b", 1, static_cast<off_t>(size / 2));
      if (fd >= 0) ::close(fd);
    });
  });
  std::optional<bool> cleaned;

  const std::string moved = test::run_as_player([&] {
    auto done = move_client_folder(platform, state, events, to);
    if (done) cleaned = *done;
    return done ? std::string() : done.error();
  });
  moving = false;
  if (writer.joinable()) writer.join();

  ASSERT_TRUE(once);
  if (GetParam().without_end) {
    EXPECT_EQ(moved, "Файл big.rpf изменился во время переноса");
    EXPECT_EQ(clientenv::current_client_dir(platform), from);
    EXPECT_EQ(std::ranges::count(read_file(from / "big.rpf"), 'b'), static_cast<std::ptrdiff_t>(size));
    EXPECT_EQ(read_file(from / "KAVESK_MP.exe"), "exe");
    EXPECT_TRUE(fs::is_empty(drive.path()));
    return;
  }
  ASSERT_EQ(moved, "");
  EXPECT_EQ(clientenv::current_client_dir(platform), to);
  const std::string carried = read_file(to / "big.rpf");
  EXPECT_EQ(carried.size(), size);
  EXPECT_EQ(std::ranges::count(carried, 'a'), 0) << "bytes of the old text in the moved file";
  EXPECT_EQ(cleaned, std::optional<bool>(true));
  EXPECT_FALSE(fs::exists(from));
}

INSTANTIATE_TEST_SUITE_P(, ClientMoveRewrittenDuringTheCopy,
                         ::testing::Values(RewrittenDuringTheCopy{"once", false},
                                           RewrittenDuringTheCopy{"without_end", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// One write call of a whole file whose bytes come from memory that the test hands over only when
// asked: the call stamps the file's times at once, as every write does before its bytes land, and then
// waits inside the system for its source. Released, it writes the file whole and closes it.
class StalledWrite {
 public:
  StalledWrite(const fs::path& file, char byte, std::size_t size) : size_(size), bytes_(size, byte) {
    faults_ = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    uffdio_api api{.api = UFFD_API, .features = 0, .ioctls = 0};
    if (faults_ < 0 || ::ioctl(faults_, UFFDIO_API, &api) != 0) {
      unavailable_ = std::string("no userfaultfd here: ") + std::strerror(errno);
      return;
    }
    void* source = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (source == MAP_FAILED) {
      unavailable_ = "no memory for the write's source";
      return;
    }
    source_ = static_cast<char*>(source);
    uffdio_register region{.range = {.start = reinterpret_cast<std::uintptr_t>(source_), .len = size},
                           .mode = UFFDIO_REGISTER_MODE_MISSING,
                           .ioctls = 0};
    if (::ioctl(faults_, UFFDIO_REGISTER, &region) != 0) {
      unavailable_ = std::string("cannot watch the write's source: ") + std::strerror(errno);
      return;
    }
    writer_ = std::thread([this, file] {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        written_ = ::write(fd, source_, size_);
        ::close(fd);
      }
    });
    // The write asks for its first page once it has stamped the file.
    pollfd fault{.fd = faults_, .events = POLLIN, .revents = 0};
    if (::poll(&fault, 1, static_cast<int>(test::patience(std::chrono::seconds(20)).count())) != 1)
      unavailable_ = "the write never reached its source";
  }
  ~StalledWrite() {
    release();
    if (source_ != nullptr) ::munmap(source_, size_);
    if (faults_ >= 0) ::close(faults_);
  }
  StalledWrite(const StalledWrite&) = delete;
  StalledWrite& operator=(const StalledWrite&) = delete;

  const std::optional<std::string>& unavailable() const { return unavailable_; }
  // Hands the write its bytes and waits until it has written them all and closed the file.
  void release() {
    if (!writer_.joinable()) return;
    uffdio_copy copy{.dst = reinterpret_cast<std::uintptr_t>(source_),
                     .src = reinterpret_cast<std::uintptr_t>(bytes_.data()),
                     .len = size_,
                     .mode = 0,
                     .copy = 0};
    (void)::ioctl(faults_, UFFDIO_COPY, &copy);
    writer_.join();
  }
  bool wrote_all() const { return written_ == static_cast<ssize_t>(size_); }

 private:
  std::size_t size_;
  std::string bytes_;
  int faults_ = -1;
  char* source_ = nullptr;
  std::thread writer_;
  ssize_t written_ = -1;
  std::optional<std::string> unavailable_;
};

// Waits until the system's coarse clock, which stamps files, has passed the file's last change: what
// the copy does from then on is later than that change by the clock.
void let_the_clock_pass(const fs::path& file) {
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  const auto until = std::chrono::steady_clock::now() + test::patience(std::chrono::seconds(20));
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > info.st_ctim.tv_sec ||
        (now.tv_sec == info.st_ctim.tv_sec && now.tv_nsec > info.st_ctim.tv_nsec))
      return;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the clock did not move";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A large file of the client, on a drive whose writes through a mapping leave the file's times as
// they were (tmpfs), is rewritten with other bytes of the same length while the copy to another drive
// reads it, in ways that leave its times alone during the copy: one write call that stamped the file
// before the copy began and lands its bytes during it, or a write through a shared mapping (kept, or
// let go right after), the mapping's pages written before the move; or through such a mapping once the
// file is copied, while the copy goes on with a later folder. A torn copy never takes the original's
// place: the file is carried as it now is, and the original goes only when it holds what was carried
// and nothing holds it open for writing any more; else it stays, whole, and the move says so.
enum class QuietWrite { one_write_call, shared_mapping_let_go, shared_mapping_kept, shared_mapping_later };

struct RewrittenWithoutATrace {
  const char* name;
  QuietWrite write;
  char carried;  // the bytes of the moved file
  bool cleaned;
};

class ClientMoveRewrittenWithoutATrace : public ClientMoveBesideAnotherUser,
                                         public ::testing::WithParamInterface<RewrittenWithoutATrace> {};

TEST_P(ClientMoveRewrittenWithoutATrace, IsNeverCarriedTornNorLost) {
  const std::size_t size = 24u << 20;
  const test::PrivateTmpfs home_drive(dir / "home", "128m");
  if (home_drive.unavailable()) GTEST_SKIP() << *home_drive.unavailable();
  const fs::path from = home_drive.path() / "KAVESK_MP";
  write_file(from / "big.rpf", std::string(size, 'a'));
  // Copied after every file of the folder above.
  write_file(from / "data" / "later.rpf", std::string(4u << 20, 'l'));
  players_client(from);
  const auto& drive = other_drive("128m");
  if (drive.unavailable()) GTEST_SKIP() << *drive.unavailable();
  const fs::path to = drive.path() / "KAVESK_MP";
  const std::string rewritten(size, 'b');

  std::optional<StalledWrite> stalled;
  char* mapping = nullptr;
  if (GetParam().write == QuietWrite::one_write_call) {
    stalled.emplace(from / "big.rpf", 'b', size);
    if (stalled->unavailable()) GTEST_SKIP() << *stalled->unavailable();
  } else {
    const int fd = ::open((from / "big.rpf").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    mapping = static_cast<char*>(mapped);
    // A mapping in use: its pages were written through it before, so that the system has let them be
    // written since without a look, and stamps nothing more.
    std::memset(mapping, 'a', size);
  }
  let_the_clock_pass(from / "big.rpf");
  const auto copying_later = [&] {
    for (const auto& entry : fs::recursive_directory_iterator(drive.path()))
      if (entry.path().filename() == "later.rpf") return true;
    return false;
  };
  bool once = false;
  // The first percent comes a block into the large file: the copy is reading it then.
  ProgressHook events([&] {
    if (once || (GetParam().write == QuietWrite::shared_mapping_later && !copying_later())) return;
    once = true;
    if (stalled) {
      stalled->release();
      return;
    }
    std::memcpy(mapping, rewritten.data(), size);
    if (GetParam().write != QuietWrite::shared_mapping_kept) {
      ::munmap(mapping, size);
      mapping = nullptr;
    }
  });
  std::optional<bool> cleaned;

  const std::string moved = test::run_as_player([&] {
    auto done = move_client_folder(platform, state, events, to);
    if (done) cleaned = *done;
    return done ? std::string() : done.error();
  });
  if (mapping != nullptr) ::munmap(mapping, size);

  ASSERT_TRUE(once) << moved;
  if (stalled) {
    EXPECT_TRUE(stalled->wrote_all());
  }
  ASSERT_EQ(moved, "");
  EXPECT_EQ(clientenv::current_client_dir(platform), to);
  const std::string carried = read_file(to / "big.rpf");
  EXPECT_EQ(carried.size(), size);
  EXPECT_EQ(std::ranges::count(carried, GetParam().carried), static_cast<std::ptrdiff_t>(size))
      << "bytes of another text in the moved file";
  EXPECT_EQ(cleaned, std::optional<bool>(GetParam().cleaned));
  if (GetParam().cleaned) {
    EXPECT_FALSE(fs::exists(from));
  } else {
    // The old folder keeps that file, whole, and nothing else.
    EXPECT_EQ(std::ranges::count(read_file(from / "big.rpf"), 'b'), static_cast<std::ptrdiff_t>(size));
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(from))
      left.push_back(fs::relative(entry.path(), from).string());
    EXPECT_THAT(left, ::testing::ElementsAre("big.rpf"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    , ClientMoveRewrittenWithoutATrace,
    ::testing::Values(
        RewrittenWithoutATrace{"one_write_call", QuietWrite::one_write_call, 'b', true},
        RewrittenWithoutATrace{"shared_mapping_let_go", QuietWrite::shared_mapping_let_go, 'b', true},
        RewrittenWithoutATrace{"shared_mapping_kept", QuietWrite::shared_mapping_kept, 'b', false},
        RewrittenWithoutATrace{"shared_mapping_once_it_is_copied", QuietWrite::shared_mapping_later, 'a',
                               false}),
    [](const auto& info) { return std::string(info.param.name); });

// The target's folder on the other drive hands down a default access list that lets another user
// write: a copy made there would inherit it, and every later step would refuse the moved client while
// the old folder is gone. The move judges such a target as the pick does and refuses it with the
// pick's text before anything is copied; the client stays where it was.
struct InheritingTarget {
  const char* name;
  // Makes the way on the drive, below a folder with such a list, and gives the target.
  std::function<fs::path(const fs::path& listed)> target;
};

class ClientMoveBelowADefaultAccessList : public ClientMoveBesideAnotherUser,
                                          public ::testing::WithParamInterface<InheritingTarget> {};

TEST_P(ClientMoveBelowADefaultAccessList, IsRefusedBeforeTheCopy) {
  const fs::path from = players_client(dir / "games" / "KAVESK_MP");
  const test::PrivateTmpfs drive(dir / "drive");
  if (drive.unavailable()) GTEST_SKIP() << *drive.unavailable();
  const fs::path listed = drive.path() / "games";
  fs::create_directories(listed);
  const fs::path to = GetParam().target(listed);
  test::give_to_player(drive.path());
  acl_t acl = ::acl_from_text("u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx");
  ASSERT_NE(acl, nullptr);
  ASSERT_EQ(::acl_set_file(listed.c_str(), ACL_TYPE_DEFAULT, acl), 0);
  ::acl_free(acl);
  const auto before = contents_of(from);

  const std::string moved = test::run_as_player([&] {
    IgnoredEvents events;
    auto done = move_client_folder(platform, state, events, to);
    return done ? std::string() : done.error();
  });

  EXPECT_EQ(moved, clientenv::NOT_THE_PLAYERS_FOLDER);
  EXPECT_EQ(clientenv::current_client_dir(platform), from);
  EXPECT_EQ(contents_of(from), before);
  for (const auto& [name, content] : contents_of(listed)) EXPECT_EQ(content, "/") << name;
  for (const auto& entry : fs::directory_iterator(listed))
    EXPECT_FALSE(entry.path().filename().string().starts_with("KAVESK_MP.moving")) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(
    , ClientMoveBelowADefaultAccessList,
    ::testing::Values(InheritingTarget{"missing_in_that_folder",
                                       [](const fs::path& l) { return l / "KAVESK_MP"; }},
                      InheritingTarget{"missing_two_folders_below",
                                       [](const fs::path& l) { return l / "new" / "KAVESK_MP"; }},
                      // Made before the list was set: the empty folder has none of its own.
                      InheritingTarget{"an_empty_folder_of_the_players_there",
                                       [](const fs::path& l) {
                                         fs::create_directories(l / "KAVESK_MP");
                                         return l / "KAVESK_MP";
                                       }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavesk::mpclient
