#include "mpclient/client_move.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <xxhash.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "clientenv/client_dir.hpp"
#include "clientenv/folders.hpp"
#include "clientenv/processes.hpp"
#include "core/files.hpp"
#include "core/io_error.hpp"
#include "core/paths.hpp"
#include "core/progress.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "mpclient/client_folder.hpp"

namespace kavesk::mpclient {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t COPY_BUFFER = 1 << 20;
constexpr std::uint64_t COPY_MARGIN = 256ull << 20;
// The copy grows in a folder of its own beside the target, under this name and a random tail: a
// fixed name is one another user of a shared parent could have put a link at.
constexpr std::string_view TEMPORARY_PREFIX = "KAVESK_MP.moving-";
// Leftover copies: this launcher's own, whatever their tail.
constexpr std::string_view LEFTOVER_PREFIX = "KAVESK_MP.moving";

bool one_inside_the_other(const fs::path& a, const fs::path& b) {
  const auto [a_end, b_end] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return a_end == a.end() || b_end == b.end();
}

std::string copy_failure(const fs::path& relative, const std::error_code& error) {
  return format_text("Не удалось скопировать {}: {}", {relative.string(), io_error_text(error)});
}

// Where a copy goes: the folder the move's judged way leads to (platform::make_way_to), held open, the
// name the copy takes there, and the path that names it (for its drive's free space).
struct CopyTarget {
  int parent = -1;
  std::string name;
  fs::path path;
};

// A folder and the name of one entry in it: every step of a move works inside opened folders.
struct Place {
  UniqueFd folder;
  std::string name;
};

std::string read_failure(const std::error_code& error) {
  return format_text("Не удалось прочитать папку клиента: {}", {io_error_text(error)});
}

std::string changed_text(const fs::path& relative) {
  return format_text("Файл {} изменился во время переноса", {relative.string()});
}

// How opening a name fails when something else than what the listing saw, or nothing, is there now.
bool taken_since(const std::error_code& error) {
  return error == std::errc::not_a_directory || error == std::errc::too_many_symbolic_link_levels ||
         error == std::errc::no_such_file_or_directory;
}

// The object the listing saw at a name: the copy takes that very object or nothing.
struct Seen {
  dev_t device = 0;
  ino_t inode = 0;

  explicit Seen(const struct stat& info) : device(info.st_dev), inode(info.st_ino) {}
  bool is(const struct stat& info) const { return info.st_dev == device && info.st_ino == inode; }
};

bool operator==(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A file or link as it stood at one look: the very object, its length and its times to the
// nanosecond. Any write, truncation, new name or change of its modes changes one of them.
struct State {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  State() = default;
  explicit State(const struct stat& info)
      : device(info.st_dev),
        inode(info.st_ino),
        size(info.st_size),
        modified(info.st_mtim),
        changed(info.st_ctim) {}
  bool operator==(const State&) const = default;
};

// The bytes a copy wrote, known by their 128-bit XXH3 hash: a compare of the whole file that costs
// next to nothing beside reading it.
struct Digest {
  XXH128_hash_t hash{};
  bool operator==(const Digest& other) const { return XXH128_isEqual(hash, other.hash) != 0; }
};

struct ListedFile {
  std::string name;
  Seen seen;
  std::uint64_t length = 0;
  State copied{};    // as it stood when its copy was made
  Digest written{};  // what its copy holds
};

struct ListedLink {
  std::string name;
  std::string target;  // where it leads
  State seen;
};

// A folder of the client as the listing saw it, with what it holds.
struct ListedFolder {
  std::string name;
  Seen seen;
  std::vector<ListedFile> files;
  std::vector<ListedLink> links;
  std::vector<ListedFolder> folders;
};

// The sub-folder of that name, opened from its folder without following, held to what the listing saw
// and judged by the folder rule, as the update judges the client's folders: a folder another user may
// change could be swapped under the copy for one leading anywhere. A folder someone else owns is
// none: it is not the player's, and nothing in it is carried. One of the player's that others may
// write stops the move: the player's own files in it would not come along.
Result<std::optional<UniqueFd>> open_listed_folder(int folder, const std::string& name, const Seen& seen,
                                                   const fs::path& relative) {
  auto opened = open_folder_at(folder, name);
  if (!opened)
    return fail(taken_since(opened.error()) ? changed_text(relative)
                                            : copy_failure(relative, opened.error()));
  struct stat info {};
  if (::fstat(opened->get(), &info) != 0) return fail(copy_failure(relative, last_os_error()));
  if (!seen.is(info)) return fail(changed_text(relative));
  if (platform::is_own_folder(opened->get())) return std::optional<UniqueFd>(std::move(*opened));
  if (info.st_uid != ::geteuid()) return std::nullopt;
  return fail(std::string(clientenv::NOT_THE_PLAYERS_FOLDER));
}

// The file of that name, opened from its folder without following and never waiting, when it is the
// regular file the listing saw; none when it does not count by the file rule (platform::is_own_file):
// a file another user left, or one they may write, is not carried as the player's.
Result<std::optional<UniqueFd>> open_listed_file(int folder, const std::string& name, const Seen& seen,
                                                 const fs::path& relative) {
  UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    const auto error = last_os_error();
    return fail(taken_since(error) ? changed_text(relative) : copy_failure(relative, error));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(copy_failure(relative, last_os_error()));
  if (!S_ISREG(info.st_mode) || !seen.is(info)) return fail(changed_text(relative));
  if (!platform::is_own_file(file.get())) return std::nullopt;
  return std::optional<UniqueFd>(std::move(file));
}

std::expected<std::string, std::error_code> link_target_at(int folder, const std::string& name) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
  if (length < 0) return std::unexpected(last_os_error());
  if (static_cast<std::size_t>(length) >= target.size())
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  target.resize(static_cast<std::size_t>(length));
  return target;
}

// A file of the player's that the file rule does not count: the copy does not carry it, and it stays
// in the old folder.
struct Uncarried {
  fs::path relative;
  nlink_t names = 0;
  nlink_t names_met = 0;
};

// What the listing found: the files' lengths together, and the player's files it does not carry.
struct Listing {
  std::uint64_t total = 0;
  std::map<std::pair<dev_t, ino_t>, Uncarried> uncarried;

  void leave_out(const struct stat& info, const fs::path& relative) {
    auto& file = uncarried[{info.st_dev, info.st_ino}];
    // Named by the first of its names in order, so that the player is told the same each time.
    if (file.names_met++ == 0 || relative < file.relative) file.relative = relative;
    file.names = info.st_nlink;
  }
};

// The player's own data comes along whole or the move does not start: a file of theirs that the copy
// does not carry, with no name outside the folders the move takes, stops it, named. The player can
// mend it (close it to others, or leave it one name) and move again. One that another user gave a name
// of theirs the player cannot mend: it stays in the old folder, as everything the copy leaves does.
Status nothing_of_the_players_left(const Listing& listing) {
  for (const auto& left : listing.uncarried) {
    const Uncarried& file = left.second;
    if (file.names_met < file.names) continue;
    if (file.names > 1)
      return fail(format_text(
          "Файл {} имеет другие имена в папке KAVESK_MP, и перенос потерял бы его. Оставьте ему одно имя "
          "и повторите",
          {file.relative.string()}));
    return fail(
        format_text("Файл {} открыт для записи другим, и перенос потерял бы его. Закройте его для записи "
                    "другим и повторите",
                    {file.relative.string()}));
  }
  return {};
}

// Lists the open folder and everything below it: what counts as the player's (client_dir.hpp) and
// nothing else, so what the client needs and was left out is fetched again by the next update as
// missing. Another user's file is left out unread; what holds no data (a pipe, a socket, a device) is
// left out whoever made it.
Status list_folder(int folder, const fs::path& relative, ListedFolder& listed, Listing& listing) {
  auto names = names_at(folder);
  if (!names) return fail(read_failure(names.error()));
  for (const auto& name : *names) {
    const fs::path inner = relative / name;
    struct stat entry {};
    if (::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(read_failure(last_os_error()));
    if (S_ISLNK(entry.st_mode)) {
      if (!platform::link_counts(entry.st_uid)) continue;
      // Kept as a link: following it would copy whatever it points at, anywhere on the machine.
      auto target = link_target_at(folder, name);
      if (!target) return fail(read_failure(target.error()));
      listed.links.push_back({name, std::move(*target), State(entry)});
    } else if (S_ISDIR(entry.st_mode)) {
      auto opened = open_listed_folder(folder, name, Seen(entry), inner);
      if (!opened) return fail(opened.error());
      if (!*opened) continue;
      auto& below = listed.folders.emplace_back(ListedFolder{name, Seen(entry), {}, {}, {}});
      if (auto walked = list_folder((*opened)->get(), inner, below, listing); !walked) return walked;
    } else if (S_ISREG(entry.st_mode) && entry.st_uid == ::geteuid()) {
      auto judged = open_listed_file(folder, name, Seen(entry), inner);
      if (!judged) return fail(judged.error());
      if (!*judged) {
        listing.leave_out(entry, inner);
        continue;
      }
      const auto length = static_cast<std::uint64_t>(entry.st_size);
      listed.files.push_back({name, Seen(entry), length, {}});
      listing.total += length;
    }
  }
  return {};
}

// What the copy keeps of a source's modes: its own bits, never a group's or anyone's write (the copy's
// group is whatever its new place gives).
mode_t copied_mode(const struct stat& source) {
  return source.st_mode & 0755;
}

struct CopyWork {
  std::vector<char> buffer = std::vector<char>(COPY_BUFFER);
  std::uint64_t copied = 0;
  PercentReporter& progress;
  // Each file is flushed on its own where one flush of the drive would not reach the disk.
  bool flush_each = false;
};

// A FUSE drive (exFAT, NTFS and FAT sticks are mostly mounted through one) hands a flush of the whole
// drive to no driver: only a flush of each file reaches the driver, and through it the disk.
bool drive_flush_misses_files(int folder) {
  constexpr decltype(statfs::f_type) FUSE_MAGIC = 0x65735546;
  struct statfs drive {};
  return ::fstatfs(folder, &drive) != 0 || drive.f_type == FUSE_MAGIC;
}

// A hash of bytes as they come, block after block.
class Hasher {
 public:
  Hasher() : state_(XXH3_createState(), &XXH3_freeState) { (void)XXH3_128bits_reset(state_.get()); }
  void add(std::string_view bytes) { (void)XXH3_128bits_update(state_.get(), bytes.data(), bytes.size()); }
  Digest digest() const { return {XXH3_128bits_digest(state_.get())}; }

 private:
  std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> state_;
};

// A read lease on a file open for reading. The system grants it only while nothing has the file open
// for writing (a shared mapping one could write through included), and while it is held, whatever
// opens the file for writing or cuts it waits until it is let go, or until the system takes it back
// after its break time. So bytes read under a lease that is still unbroken are what the file held
// all along. Its owner is taken away at once, so that a break signals nothing and is seen by looking;
// what a break might signal before that is a signal ignored unless asked for. The system grants
// leases on the user's own files, which are all that a copy carries; a drive that grants none
// leaves the bytes read again as the only proof.
class ReadLease {
 public:
  explicit ReadLease(int fd) : fd_(fd) {
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
      busy_ = errno == EAGAIN;
      return;
    }
    held_ = true;
    (void)::fcntl(fd, F_SETOWN, 0);
  }
  ~ReadLease() {
    if (held_) (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
  }
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;

  // Something holds the file open for writing.
  bool busy() const { return busy_; }
  bool held() const { return held_; }
  // Held, and nothing has asked to write the file since it was taken.
  bool unbroken() const { return held_ && ::fcntl(fd_, F_GETLEASE) == F_RDLCK; }

 private:
  int fd_;
  bool held_ = false;
  bool busy_ = false;
};

// The open file read from its start to its end, as its hash; none when reading fails, or when a
// lease it is read under breaks meanwhile (a writer waits for it: it is let go at once).
std::optional<Digest> read_digest(int fd, std::vector<char>& buffer, const ReadLease* lease) {
  Hasher hasher;
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return hasher.digest();
    hasher.add({buffer.data(), static_cast<std::size_t>(n)});
    at += n;
    if (lease != nullptr && lease->held() && !lease->unbroken()) return std::nullopt;
  }
}

// The system stamps a change with a clock that moves in ticks of a few milliseconds, and a write
// stamps its file before its bytes land: a file whose last change falls in the time of its copy, from
// the tick the copy began in, may have changed during it with the same times. A change stamped far
// ahead of the clock (the clock was set back since) is no such change.
timespec coarse_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool changed_during(const timespec& change, const timespec& from, const timespec& to) {
  const timespec far_ahead{to.tv_sec + 1, to.tv_nsec};
  return !before(change, from) && !before(far_ahead, change);
}

void wait_a_tick() {
  timespec tick{};
  if (::clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0 || tick.tv_sec > 0 || tick.tv_nsec > 100'000'000)
    tick = {0, 10'000'000};
  tick.tv_nsec += 1'000'000;
  while (::nanosleep(&tick, &tick) != 0 && errno == EINTR) {
  }
}

// How many times a file that changes while it is copied is copied again before the move gives up.
constexpr int COPY_PASSES = 3;

// A pass's copy of a file, and what it wrote.
struct Carried {
  State state;
  Digest written;
};

// Copies the open file whole into `out`: a pass during which the file stayed as it was is its copy,
// and a pass it changed in is thrown away and the file copied again. Stayed as it was: the same
// object, length and times, none of them in the pass's own time, and its bytes the same all along,
// which its times alone cannot tell (one write call stamps the file before its bytes land, a write
// through a mapping in use stamps nothing, a FAT drive keeps no times): the pass reads under a read
// lease that nothing broke, or, where no lease could be had (something holds the file open for
// writing, or the drive grants none), the file read again after the pass holds what was written.
Result<Carried> copy_whole(int in, int out, const fs::path& relative, CopyWork& work) {
  std::uint64_t furthest = 0;
  for (int pass = 0; pass < COPY_PASSES; ++pass) {
    if (pass > 0) {
      wait_a_tick();
      if (::ftruncate(out, 0) != 0 || ::lseek(out, 0, SEEK_SET) != 0)
        return fail(copy_failure(relative, last_os_error()));
    }
    const ReadLease lease(in);
    const timespec began = coarse_now();
    struct stat first {};
    if (::fstat(in, &first) != 0) return fail(copy_failure(relative, last_os_error()));
    Hasher hasher;
    std::uint64_t done = 0;
    bool broken = false;
    for (;;) {
      const ssize_t n = ::pread(in, work.buffer.data(), work.buffer.size(), static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(copy_failure(relative, last_os_error()));
      if (n == 0) break;
      const std::string_view block(work.buffer.data(), static_cast<std::size_t>(n));
      if (const auto error = write_all(out, block)) return fail(copy_failure(relative, error));
      hasher.add(block);
      done += static_cast<std::uint64_t>(n);
      // A pass again counts from where the one before reached, so the percent never goes back.
      if (done > furthest) {
        furthest = done;
        work.progress.report(work.copied + done);
      }
      // A writer waits on the lease: the pass gives way at once and the file is copied again.
      if (lease.held() && !lease.unbroken()) {
        broken = true;
        break;
      }
    }
    if (broken) continue;
    struct stat last {};
    if (::fstat(in, &last) != 0) return fail(copy_failure(relative, last_os_error()));
    if (State(first) != State(last) || changed_during(last.st_ctim, began, coarse_now()) ||
        static_cast<std::uint64_t>(last.st_size) != done)
      continue;
    const Digest written = hasher.digest();
    if (lease.unbroken() || read_digest(in, work.buffer, &lease) == written)
      return Carried{State(last), written};
  }
  return fail(changed_text(relative));
}

// The file is read from its listed folder as the listing judged it, and judged again as it is read:
// what no longer counts is left out. The copy is made private in the copy's folder and gets the
// source's modes only once written.
Status copy_one_file(int from, int to, ListedFile& file, const fs::path& relative, CopyWork& work) {
  auto judged = open_listed_file(from, file.name, file.seen, relative);
  if (!judged) return fail(judged.error());
  // It counted when listed: only its owner can have changed that since, and it would be lost.
  if (!*judged) return fail(changed_text(relative));
  const UniqueFd in = std::move(**judged);
  const UniqueFd out(
      ::openat(to, file.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(copy_failure(relative, last_os_error()));
  auto copied = copy_whole(in.get(), out.get(), relative, work);
  if (!copied) return fail(copied.error());
  if (work.flush_each && ::fsync(out.get()) != 0) return fail(copy_failure(relative, last_os_error()));
  struct stat written {};
  if (::fstat(out.get(), &written) != 0) return fail(copy_failure(relative, last_os_error()));
  if (static_cast<std::uint64_t>(copied->state.size) != file.length ||
      static_cast<std::uint64_t>(written.st_size) != file.length)
    return fail(changed_text(relative));
  struct stat source {};
  if (::fstat(in.get(), &source) != 0) return fail(copy_failure(relative, last_os_error()));
  if (::fchmod(out.get(), copied_mode(source)) != 0) return fail(copy_failure(relative, last_os_error()));
  work.copied += file.length;
  file.copied = copied->state;
  file.written = copied->written;
  return {};
}

// Fills the copy's open folder `to` from the listed folder open as `from`, one name at a time.
Status copy_folder(int from, int to, ListedFolder& listed, const fs::path& relative, CopyWork& work) {
  for (auto& file : listed.files)
    if (auto copied = copy_one_file(from, to, file, relative / file.name, work); !copied) return copied;
  for (auto& folder : listed.folders) {
    const fs::path inner = relative / folder.name;
    auto source = open_listed_folder(from, folder.name, folder.seen, inner);
    if (!source) return fail(source.error());
    if (!*source) return fail(changed_text(inner));
    if (const auto error = make_folder_at(to, folder.name, true)) return fail(copy_failure(inner, error));
    auto copy = open_folder_at(to, folder.name);
    if (!copy) return fail(copy_failure(inner, copy.error()));
    if (auto filled = copy_folder((*source)->get(), copy->get(), folder, inner, work); !filled) return filled;
    struct stat info {};
    if (::fstat((*source)->get(), &info) != 0 || ::fchmod(copy->get(), copied_mode(info)) != 0)
      return fail(copy_failure(inner, last_os_error()));
  }
  for (const auto& link : listed.links) {
    if (::symlinkat(link.target.c_str(), to, link.name.c_str()) != 0)
      return fail(copy_failure(relative / link.name, last_os_error()));
  }
  return {};
}

// Whether the name in the folder is still the object carried, as it was carried.
bool still_as_carried(int folder, const std::string& name, const State& carried) {
  struct stat now {};
  return ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && State(now) == carried;
}

// Takes the carried file's name away when the file holds what its copy holds, as it is at that moment:
// still the very object carried, with its length and times, and its bytes read again, under a read
// lease, the bytes written. The lease keeps every writer away from the look to the removal; a file that
// something holds open for writing (no lease for it) could change right after any look and stays.
void remove_carried_file(int folder, const ListedFile& file, std::vector<char>& buffer) {
  const UniqueFd fd(::openat(folder, file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || State(info) != file.copied) return;
  const ReadLease lease(fd.get());
  if (lease.busy()) return;
  if (read_digest(fd.get(), buffer, &lease) != file.written) return;
  if ((lease.held() && !lease.unbroken()) || !same_object_at(folder, file.name, fd.get())) return;
  (void)::unlinkat(folder, file.name.c_str(), 0);
}

// Takes from the open folder what the copy carried from it and nothing else: each file while it holds
// what was carried, each link while it is the very link copied; then each carried folder the same way,
// and the folder once it holds nothing. What the copy left out, or what changed or came since, stays,
// and so does every folder on the way to it. The folders are the player's alone, so no one else can
// put anything at a name between its look and its removal.
void remove_carried_from(int folder, const ListedFolder& listed, std::vector<char>& buffer) {
  for (const auto& file : listed.files) remove_carried_file(folder, file, buffer);
  for (const auto& link : listed.links) {
    if (still_as_carried(folder, link.name, link.seen)) (void)::unlinkat(folder, link.name.c_str(), 0);
  }
  for (const auto& below : listed.folders) {
    auto opened = open_folder_at(folder, below.name);
    struct stat info {};
    if (!opened || ::fstat(opened->get(), &info) != 0 || !below.seen.is(info)) continue;
    remove_carried_from(opened->get(), below, buffer);
    // The system removes a folder only while it is empty: anything left in it keeps it.
    if (same_object_at(folder, below.name, opened->get()))
      (void)::unlinkat(folder, below.name.c_str(), AT_REMOVEDIR);
  }
}

// What a move works with.
struct Mover {
  platform::Platform& platform;
  AppState& state;
  EventSink& events;

  Status save_client_dir(const fs::path& to) const {
    return clientenv::save_client_dir(state, platform, to, true);
  }
  // Nothing is shown before the first whole percent of a copy.
  PercentReporter progress() const {
    return PercentReporter(
        [&events = events](std::uint8_t percent) { events.emit(events::client_move_progress, percent); }, 0);
  }
};

Result<ListedFolder> copy_carrying(const platform::Platform& platform, int from, const CopyTarget& to,
                                   PercentReporter& progress);

// The old folder, held open at its place, loses what the copy carried; gives whether it is gone.
bool remove_carried(const clientenv::ClientFolderPlace& old, const ListedFolder& carried) {
  std::vector<char> buffer(COPY_BUFFER);
  remove_carried_from(old.folder.get(), carried, buffer);
  if (!same_object_at(old.parent.get(), old.name, old.folder.get())) return false;
  return ::unlinkat(old.parent.get(), old.name.c_str(), AT_REMOVEDIR) == 0;
}

Result<bool> copy_road(const Mover& mover, const clientenv::ClientFolderPlace& source, const Place& target,
                       const fs::path& to) {
  // The copy is made in the target's folder and inherits its default access list: one that lets
  // another user write would make every folder of the moved client refused by every later step, the
  // old one gone. Judged as the pick judges the folder it offers, now that nothing stands at the name.
  if (auto own = clientenv::ensure_players_client_folder_to_make(to); !own) return fail(own.error());
  auto progress = mover.progress();
  auto carried =
      copy_carrying(mover.platform, source.folder.get(), {target.folder.get(), target.name, to}, progress);
  if (!carried) return fail(carried.error());
  if (auto saved = mover.save_client_dir(to); !saved) {
    (void)remove_tree(to);  // the client is still whole where the settings say it is
    return fail(saved.error());
  }
  return remove_carried(source, *carried);
}

Result<bool> rename_road(const Mover& mover, const Place& from, const Place& to, const fs::path& to_path) {
  const auto saved = mover.save_client_dir(to_path);
  if (saved) {
    mover.progress().send(100);
    return true;
  }
  if (const auto back = rename_at(to.folder.get(), to.name, from.folder.get(), from.name))
    return fail(saved.error() + "; " + io_error_text(back));
  return fail(saved.error());
}

Result<ListedFolder> copy_carrying(const platform::Platform& platform, int from, const CopyTarget& to,
                                   PercentReporter& progress) {
  struct stat root {};
  if (::fstat(from, &root) != 0) return fail(read_failure(last_os_error()));
  if (!platform::is_own_folder(from)) return fail(std::string(clientenv::NOT_THE_PLAYERS_FOLDER));
  ListedFolder tree{{}, Seen(root), {}, {}, {}};
  Listing listing;
  if (auto listed = list_folder(from, {}, tree, listing); !listed) return fail(listed.error());
  if (auto kept = nothing_of_the_players_left(listing); !kept) return fail(kept.error());
  const std::uint64_t total = listing.total;
  if (auto space = ensure_free_space(platform, to.path, total + COPY_MARGIN); !space)
    return fail(space.error());

  // Copies an earlier move left beside the target (the launcher ended during it) go first.
  remove_own_folders_at(to.parent, LEFTOVER_PREFIX);
  auto temporary = make_own_folder_at(to.parent, TEMPORARY_PREFIX);
  if (!temporary) return fail(copy_failure("", temporary.error()));
  CopyWork work{.progress = progress, .flush_each = drive_flush_misses_files(temporary->folder.get())};
  progress.set_total(total);
  if (auto filled = copy_folder(from, temporary->folder.get(), tree, {}, work); !filled) {
    (void)remove_own_folder(*temporary);
    return fail(filled.error());
  }
  // All of the copy reaches the disk before it takes the target's name, and its name before the old
  // folder loses anything. One flush of the copy's drive does what a flush of each file did, for the
  // price of one, and reports a write that failed on the way as each would have; on a drive where it
  // does not, each file was flushed as it was copied.
  if (::syncfs(temporary->folder.get()) != 0) {
    const auto error = last_os_error();
    (void)remove_own_folder(*temporary);
    return fail(format_text("Не удалось завершить перенос: {}", {io_error_text(error)}));
  }
  // The copy grew private; as the client folder it gets the old folder's access.
  auto moved = become_players_folder(*temporary, to.parent, to.name, copied_mode(root));
  if (!moved) {
    (void)remove_own_folder(*temporary);
    return fail(format_text("Не удалось завершить перенос: {}", {io_error_text(moved.error())}));
  }
  (void)::fsync(to.parent);
  return tree;
}

// Whether the rename to the target cannot but fail for the two drives: the target's nearest folder is
// on another than the client folder's.
bool on_another_drive(const fs::path& from, const fs::path& to) {
  const auto there = clientenv::nearest_existing_ancestor(to);
  struct stat client {};
  struct stat target {};
  return there && ::stat(from.c_str(), &client) == 0 && ::stat(there->c_str(), &target) == 0 &&
         client.st_dev != target.st_dev;
}

}  // namespace

Result<bool> move_client_folder(platform::Platform& platform, AppState& state, EventSink& events,
                                const fs::path& to) {
  const Mover mover{platform, state, events};
  const fs::path from = clientenv::current_client_dir(platform);
  // A copy of what someone else could put there would become the player's own client.
  if (auto own = clientenv::ensure_players_client_folder(platform, from); !own) return fail(own.error());
  // A rename brings the client folder there as it is; a copy to another drive makes it anew there,
  // with what the folder above hands down, as the set makes the folder the pick offers.
  const auto comes = on_another_drive(from, to) ? ClientFolderComes::made : ClientFolderComes::moved;
  if (auto valid = validate_client_folder(platform, to, comes); !valid) return fail(valid.error());
  if (clientenv::game_running(platform)) return fail("Закройте игру, чтобы перенести KAVESK_MP");
  const fs::path from_text(normalize_path(from));
  const fs::path to_text(normalize_path(to));
  if (from_text == to_text) return fail("KAVESK_MP уже находится в этой папке");
  if (one_inside_the_other(from_text, to_text))
    return fail("Новая папка не может находиться внутри текущей и наоборот");
  if (!to.has_relative_path()) return fail("Некорректный путь");
  // The client folder as judged: its way's parent held open, and the folder itself for a copy. With
  // no client there, nothing is made on the way to the target.
  auto source = clientenv::open_client_folder_place(from, false);
  if (!source) return fail(source.error());
  if (!source->folder) return fail(std::string(clientenv::CLIENT_NOT_FOUND));
  // The way is made, then judged again: another user may have made a missing folder of it first.
  auto way = platform::make_way_to(to);
  if (!way) return fail(io_error_text(way.error()));
  if (way->target == platform::FolderOwnership::foreign)
    return fail(std::string(clientenv::NOT_THE_PLAYERS_FOLDER));
  const fs::path name = to.has_filename() ? to.filename() : to.parent_path().filename();
  const Place target{std::move(way->parent), name.string()};
  // A copy an interrupted move left at the target still bears the launcher's mark: it goes. An empty
  // folder at the target is in the way of the rename; anything else there (a link too) is someone's.
  remove_own_folder_at(target.folder.get(), target.name);
  if (remove_empty_folder_at(target.folder.get(), target.name))
    return fail("Папка KAVESK_MP здесь уже занята. Выберите другую");

  const auto renamed = rename_at(source->parent.get(), source->name, target.folder.get(), target.name);
  if (!renamed) return rename_road(mover, Place{std::move(source->parent), source->name}, target, to);
  if (renamed == std::errc::cross_device_link) return copy_road(mover, *source, target, to);
  return fail(format_text("Папка KAVESK_MP занята другой программой. Закройте её и повторите ({})",
                          {io_error_text(renamed)}));
}

}  // namespace kavesk::mpclient
