#include "core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/io_error.hpp"

namespace kavesk {

bool regular_file_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool folder_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  // Close-on-exec, as every descriptor of the launcher's is: a program started meanwhile gets none.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return read_whole_file(fd.get());
}

std::optional<std::string> read_whole_file(int fd) {
  std::string bytes;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

std::unexpected<std::error_code> os_failure() {
  return std::unexpected(last_os_error());
}

std::error_code remove_contents(int folder, std::string_view keep = {});

}  // namespace

std::expected<std::vector<std::string>, std::error_code> names_at(int dir) {
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return os_failure();
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    const auto error = last_os_error();
    ::close(copy);
    return std::unexpected(error);
  }
  // The copy shares its position with `dir`, which an earlier listing left at the end.
  ::rewinddir(listing);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int read_error = errno;
  ::closedir(listing);
  if (read_error != 0) return std::unexpected(std::error_code(read_error, std::system_category()));
  return names;
}

FolderResult open_folder(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_failure();
  return UniqueFd(fd);
}

FolderResult open_folder_at(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return os_failure();
  return UniqueFd(fd);
}

FolderResult open_folder_below(int dir, const std::filesystem::path& relative) {
  UniqueFd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!current) return os_failure();
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    auto next = open_folder_at(current.get(), part.string());
    if (!next) return next;
    current = std::move(*next);
  }
  return current;
}

namespace {

constexpr char NAME_ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t RANDOM_CHARACTERS = 12;

// `prefix` and random characters that nobody can guess.
std::expected<std::string, std::error_code> random_name(std::string_view prefix) {
  unsigned char random[RANDOM_CHARACTERS];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return os_failure();
  std::string name(prefix);
  for (const unsigned char byte : random) name += NAME_ALPHABET[byte % 36];
  return name;
}

}  // namespace

std::expected<std::string, std::error_code> make_private_folder_at(int dir, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    auto name = random_name(prefix);
    if (!name) return name;
    if (::mkdirat(dir, name->c_str(), 0700) == 0) return name;
    if (errno != EEXIST || attempt == 8) return os_failure();
  }
}

FolderResult make_folders_below(int dir, const std::filesystem::path& relative) {
  UniqueFd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!current) return os_failure();
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST) return os_failure();
    auto next = open_folder_at(current.get(), part.string());
    if (!next) return next;
    current = std::move(*next);
  }
  return current;
}

std::error_code make_folder_at(int dir, const std::string& name, bool user_only) {
  if (::mkdirat(dir, name.c_str(), user_only ? 0700 : 0755) != 0) return last_os_error();
  return {};
}

FolderResult make_players_folder_at(int dir, const std::string& name) {
  if (::mkdirat(dir, name.c_str(), 0755) != 0) return os_failure();
  auto folder = open_folder_at(dir, name);
  struct stat info {};
  if (!folder || ::fstat(folder->get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
    return std::unexpected(std::make_error_code(std::errc::file_exists));
  // The owner's own rights back, where a umask or the owner's entry of a default access list took
  // some. Nobody else's write comes with them, nor was any given: the mode mkdirat got already bounds
  // the mask and the others' entry of an access list the new folder inherits. The default list it
  // inherits stays on it, for the folder rule its callers judge it by to refuse.
  if (::fchmod(folder->get(), (info.st_mode & 0755) | S_IRWXU) != 0) return os_failure();
  return folder;
}

FolderResult create_file_at(int dir, const std::string& name, bool read_too) {
  const int access = read_too ? O_RDWR : O_WRONLY;
  const int fd = ::openat(dir, name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return os_failure();
  return UniqueFd(fd);
}

SiblingFile::SiblingFile(int dir, std::string_view prefix, unsigned mode) : dir_(dir) {
  for (int attempt = 0; attempt < 8 && !fd_; ++attempt) {
    auto name = random_name(prefix);
    if (!name) {
      error_ = name.error();
      break;
    }
    name_ = std::move(*name);
    fd_.reset(::openat(dir, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd_ && errno != EEXIST) break;
  }
  struct stat made {};
  if (fd_ && ::fstat(fd_.get(), &made) != 0) {
    error_ = last_os_error();
    fd_.reset();
  }
  if (!fd_) {
    // A name tried last is someone else's file (or nothing): never this one's to take away.
    if (!error_) error_ = last_os_error();
    name_.clear();
    return;
  }
  device_ = made.st_dev;
  inode_ = made.st_ino;
}

SiblingFile::~SiblingFile() {
  fd_.reset();
  if (name_.empty() || kept_) return;
  struct stat at {};
  if (::fstatat(dir_, name_.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && at.st_dev == device_ &&
      at.st_ino == inode_)
    (void)::unlinkat(dir_, name_.c_str(), 0);
}

std::error_code save_whole_file_at(int dir, const std::string& name, std::string_view bytes, unsigned mode,
                                   SavedMode how) {
  SiblingFile temp(dir, name + ".tmp-", mode);
  if (temp.error()) return temp.error();
  // Made under the umask first, so it is never more open than asked, even for a moment.
  if (how == SavedMode::exact && ::fchmod(temp.fd(), static_cast<mode_t>(mode)) != 0) return last_os_error();
  if (const auto error = write_all(temp.fd(), bytes)) return error;
  if (::fsync(temp.fd()) != 0) return last_os_error();
  if (const auto error = temp.close()) return error;
  if (::renameat(dir, temp.name().c_str(), dir, name.c_str()) != 0) return last_os_error();
  temp.keep();
  // The rename itself reaches the disk with the folder's entry.
  (void)::fsync(dir);
  return {};
}

void remove_unfinished_saves_at(int dir, const std::string& name) {
  const std::string prefix = name + ".tmp-";
  const auto names = names_at(dir);
  if (!names) return;
  for (const auto& leftover : *names) {
    // Exactly the names SiblingFile gives: the prefix, then its random characters.
    if (!leftover.starts_with(prefix) || leftover.size() != prefix.size() + RANDOM_CHARACTERS ||
        !std::all_of(
            leftover.begin() + static_cast<std::ptrdiff_t>(prefix.size()), leftover.end(),
            [](char c) { return std::string_view(NAME_ALPHABET).find(c) != std::string_view::npos; }))
      continue;
    struct stat info {};
    if (::fstatat(dir, leftover.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
        info.st_uid == ::geteuid() && info.st_nlink == 1)
      (void)::unlinkat(dir, leftover.c_str(), 0);
  }
}

std::expected<std::string, std::error_code> read_users_file_at(int dir, const std::string& name) {
  const UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return os_failure();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return os_failure();
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (info.st_uid != ::geteuid())
    return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  auto bytes = read_whole_file(fd.get());
  if (!bytes) return os_failure();
  return std::move(*bytes);
}

FolderResult create_unnamed_file_at(int dir) {
  const int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return UniqueFd(fd);
  // File systems without unnamed files: a name nobody can guess, taken away at once.
  if (errno != EOPNOTSUPP && errno != EISDIR) return os_failure();
  for (int attempt = 0;; ++attempt) {
    auto name = random_name(".kavesk-part-");
    if (!name) return std::unexpected(name.error());
    auto file = create_file_at(dir, *name, true);
    if (!file && file.error() == std::errc::file_exists && attempt < 8) continue;
    if (!file) return file;
    if (::unlinkat(dir, name->c_str(), 0) != 0) {
      const auto error = last_os_error();
      (void)::unlinkat(dir, name->c_str(), 0);
      return std::unexpected(error);
    }
    return file;
  }
}

std::error_code remove_empty_folder_at(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return last_os_error();
}

std::error_code remove_tree_at(int dir, const std::string& name) {
  auto folder = open_folder_at(dir, name);
  if (!folder) {
    // Not a folder, or a link to anything: the name alone goes.
    if (folder.error() == std::errc::not_a_directory ||
        folder.error() == std::errc::too_many_symbolic_link_levels) {
      if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
      return last_os_error();
    }
    if (folder.error() == std::errc::no_such_file_or_directory) return {};
    return folder.error();
  }
  if (const auto error = remove_contents(folder->get())) return error;
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return last_os_error();
}

std::error_code remove_tree(const std::filesystem::path& path) {
  const auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  auto folder = open_folder(parent);
  if (!folder)
    return folder.error() == std::errc::no_such_file_or_directory ? std::error_code() : folder.error();
  return remove_tree_at(folder->get(), path.filename().string());
}

std::error_code rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return last_os_error();
  // A file system that cannot promise not to replace (a FUSE drive of FAT or exFAT) refuses the
  // promise itself. There the new name is checked free just before the plain rename; in a folder of
  // the player's no one else can take it in between, and in a sticky one no one may replace what is
  // not theirs.
  struct stat there {};
  if (::fstatat(to_dir, to.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
    return std::make_error_code(std::errc::file_exists);
  if (errno != ENOENT) return last_os_error();
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0) return {};
  return last_os_error();
}

bool same_object_at(int dir, const std::string& name, int fd) {
  struct stat at {};
  struct stat open {};
  return ::fstatat(dir, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
         at.st_dev == open.st_dev && at.st_ino == open.st_ino;
}

bool same_object(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

bool is_single_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

namespace {

std::error_code remove_contents(int folder, std::string_view keep) {
  auto names = names_at(folder);
  if (!names) return names.error();
  for (const auto& inner : *names) {
    if (inner == keep) continue;
    if (const auto error = remove_tree_at(folder, inner)) return error;
  }
  return {};
}

// Empties the folder through the descriptor that was checked, then takes its name away only while the
// name still holds it: whatever someone put at the name meanwhile is left.
std::error_code remove_held_folder(int dir, const std::string& name, int folder) {
  if (const auto error = remove_contents(folder)) return error;
  if (!same_object_at(dir, name, folder)) return {};
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return last_os_error();
}

// Made by this user, writable by nobody else, and holding the mark that only its owner could have
// put there.
bool bears_own_mark(int folder) {
  struct stat info {};
  struct stat mark {};
  return ::fstat(folder, &info) == 0 && info.st_uid == ::geteuid() &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
         ::fstatat(folder, std::string(OWN_FOLDER_MARK).c_str(), &mark, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(mark.st_mode) && mark.st_uid == ::geteuid();
}

}  // namespace

bool OwnFolder::in_place() const {
  return same_object_at(parent.get(), name, folder.get());
}

namespace {

// What a new own folder's name opens to is judged by what the folder just made must be: the one at the
// name (not a link, not swapped between the look and the opening), on the parent's volume, this
// user's and empty. Not by its mode: drives without Unix modes (FAT, exFAT) show the mount's for every
// folder, and the umask may have taken bits from the rest.
bool just_made(int dir, const std::string& name, int folder) {
  struct stat parent {};
  struct stat at {};
  struct stat info {};
  if (::fstat(dir, &parent) != 0 || ::fstatat(dir, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstat(folder, &info) != 0)
    return false;
  if (!S_ISDIR(info.st_mode) || info.st_dev != at.st_dev || info.st_ino != at.st_ino ||
      info.st_dev != parent.st_dev || info.st_uid != ::geteuid())
    return false;
  const auto names = names_at(folder);
  return names && names->empty();
}

// A folder of this user's with nothing inside, which takes nothing of anyone's with it when it goes.
bool empty_folder_of_the_users(int folder) {
  struct stat info {};
  if (::fstat(folder, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  const auto names = names_at(folder);
  return names && names->empty();
}

// How opening a name fails when something other than a folder, or nothing, is there now.
bool name_taken_since(const std::error_code& error) {
  return error == std::errc::not_a_directory || error == std::errc::too_many_symbolic_link_levels ||
         error == std::errc::no_such_file_or_directory;
}

}  // namespace

std::expected<OwnFolder, std::error_code> make_own_folder_at(int dir, std::string_view prefix) {
  auto name = make_private_folder_at(dir, prefix);
  if (!name) return std::unexpected(name.error());
  OwnFolder own{UniqueFd(::fcntl(dir, F_DUPFD_CLOEXEC, 0)), *name, {}};
  if (!own.parent) return os_failure();
  auto folder = open_folder_at(dir, *name);
  // Something else at the name already, or nothing (the parent is open to others): it is not ours to
  // touch, and the name was taken from the folder made.
  if (!folder && !name_taken_since(folder.error())) return std::unexpected(folder.error());
  if (!folder) return std::unexpected(std::make_error_code(std::errc::file_exists));
  if (!just_made(dir, *name, folder->get())) {
    // An empty folder of the user's at the name goes, so that no try leaves one behind; a folder that
    // is not empty (only an empty one can be removed) or not the user's is left as it is.
    if (empty_folder_of_the_users(folder->get()) && same_object_at(dir, *name, folder->get()))
      (void)::unlinkat(dir, name->c_str(), AT_REMOVEDIR);
    return std::unexpected(std::make_error_code(std::errc::file_exists));
  }
  own.folder = std::move(*folder);
  // A umask may have taken the owner's own rights, or left the group's and others' to read; nobody
  // else's to write were ever given. A drive without Unix modes refuses or ignores the change and
  // keeps the mode its mount gives.
  (void)::fchmod(own.folder.get(), 0700);
  if (auto mark = create_file_at(own.folder.get(), std::string(OWN_FOLDER_MARK)); !mark) {
    (void)remove_own_folder(own);
    return std::unexpected(mark.error());
  }
  return own;
}

std::error_code empty_own_folder(int folder) {
  return remove_contents(folder, OWN_FOLDER_MARK);
}

std::error_code remove_own_folder(const OwnFolder& own) {
  if (!own.folder) return {};
  return remove_held_folder(own.parent.get(), own.name, own.folder.get());
}

std::expected<UniqueFd, std::error_code> become_players_folder(OwnFolder& own, int to_dir,
                                                               const std::string& to, unsigned mode) {
  if (const auto moved = rename_at(own.parent.get(), own.name, to_dir, to)) return std::unexpected(moved);
  // What the rename moved must be the own folder itself, never something put at its name.
  if (!same_object_at(to_dir, to, own.folder.get())) {
    (void)rename_at(to_dir, to, own.parent.get(), own.name);
    return std::unexpected(std::make_error_code(std::errc::file_exists));
  }
  UniqueFd folder = std::move(own.folder);
  // Failures from here on leave the folder in place and still the player's to use: a mark left
  // behind is taken away by finish_own_folder.
  (void)::unlinkat(folder.get(), std::string(OWN_FOLDER_MARK).c_str(), 0);
  (void)::fchmod(folder.get(), static_cast<mode_t>(mode));
  return folder;
}

void finish_own_folder(int folder, unsigned mode) {
  if (!bears_own_mark(folder)) return;
  if (::unlinkat(folder, std::string(OWN_FOLDER_MARK).c_str(), 0) == 0)
    (void)::fchmod(folder, static_cast<mode_t>(mode));
}

void remove_own_folder_at(int dir, const std::string& name) {
  auto folder = open_folder_at(dir, name);
  if (!folder) return;
  if (bears_own_mark(folder->get())) {
    (void)remove_held_folder(dir, name, folder->get());
    return;
  }
  // Made but not yet marked when the launcher was killed: an empty folder of the user's holds nothing
  // to lose, whoever named it so. The system removes a folder only while it is empty, so whatever is
  // put in it meanwhile keeps it.
  if (empty_folder_of_the_users(folder->get()) && same_object_at(dir, name, folder->get()))
    (void)::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

void remove_own_folders_at(int dir, std::string_view prefix) {
  auto names = names_at(dir);
  if (!names) return;
  for (const auto& name : *names) {
    if (name.starts_with(prefix)) remove_own_folder_at(dir, name);
  }
}

}  // namespace kavesk
