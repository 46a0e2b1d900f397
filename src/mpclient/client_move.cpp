#include "mpclient/client_move.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "clientenv/client_dir.hpp"
#include "clientenv/folders.hpp"
#include "clientenv/processes.hpp"
#include "core/files.hpp"
#include "core/io_error.hpp"
#include "core/paths.hpp"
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

struct ListedFile {
  std::string name;
  Seen seen;
  std::uint64_t length = 0;
};

// A folder of the client as the listing saw it, with what it holds.
struct ListedFolder {
  std::string name;
  Seen seen;
  std::vector<ListedFile> files;
  std::vector<std::pair<std::string, std::string>> links;  // name, where it leads
  std::vector<ListedFolder> folders;
};

// The sub-folder of that name, opened from its folder without following, held to what the listing saw
// and judged by the folder rule, as the update judges the client's folders: a folder another user may
// change could be swapped under the copy for one leading anywhere. A folder someone else owns is
// none: it is not the player's, and nothing in it is carried. One of the player's that others may
// write stops the move: the player's own files in it would go with the old folder.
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

// A file of the player's that the file rule does not count: the copy does not carry it, and it goes
// with the old folder unless a name of it lives on outside what the move takes.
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

// Nothing of the player's is lost by a move: a file of theirs that the copy does not carry, with no
// name left outside the folders the move takes, stops it. The player can mend it (close it to others,
// or leave it one name) and move again; leaving it behind would delete it with the old folder.
Status nothing_of_the_players_lost(const Listing& listing) {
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
      listed.links.emplace_back(name, std::move(*target));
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
      listed.files.push_back({name, Seen(entry), length});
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
};

// The file is read from its listed folder as the listing judged it, and judged again as it is read:
// what no longer counts is left out. The copy is made private in the copy's folder and gets the
// source's modes only once written.
Status copy_one_file(int from, int to, const ListedFile& file, const fs::path& relative, CopyWork& work) {
  auto judged = open_listed_file(from, file.name, file.seen, relative);
  if (!judged) return fail(judged.error());
  // It counted when listed: only its owner can have changed that since, and it would be lost.
  if (!*judged) return fail(changed_text(relative));
  const UniqueFd in = std::move(**judged);
  struct stat source {};
  if (::fstat(in.get(), &source) != 0) return fail(copy_failure(relative, last_os_error()));
  const UniqueFd out(
      ::openat(to, file.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(copy_failure(relative, last_os_error()));
  std::uint64_t done = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), work.buffer.data(), work.buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(copy_failure(relative, last_os_error()));
    if (n == 0) break;
    if (const auto error = write_all(out.get(), {work.buffer.data(), static_cast<std::size_t>(n)}))
      return fail(copy_failure(relative, error));
    done += static_cast<std::uint64_t>(n);
    work.progress.report(work.copied + done);
  }
  if (::fsync(out.get()) != 0) return fail(copy_failure(relative, last_os_error()));
  struct stat written {};
  if (::fstat(out.get(), &written) != 0) return fail(copy_failure(relative, last_os_error()));
  if (done != file.length || static_cast<std::uint64_t>(written.st_size) != file.length)
    return fail(changed_text(relative));
  if (::fchmod(out.get(), copied_mode(source)) != 0) return fail(copy_failure(relative, last_os_error()));
  work.copied += done;
  return {};
}

// Fills the copy's open folder `to` from the listed folder open as `from`, one name at a time.
Status copy_folder(int from, int to, const ListedFolder& listed, const fs::path& relative, CopyWork& work) {
  for (const auto& file : listed.files)
    if (auto copied = copy_one_file(from, to, file, relative / file.name, work); !copied) return copied;
  for (const auto& folder : listed.folders) {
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
  for (const auto& [name, target] : listed.links) {
    if (::symlinkat(target.c_str(), to, name.c_str()) != 0)
      return fail(copy_failure(relative / name, last_os_error()));
  }
  return {};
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

Result<bool> copy_road(const Mover& mover, int from_folder, const Place& target, const fs::path& from,
                       const fs::path& to) {
  auto progress = mover.progress();
  if (auto copied =
          copy_client_folder(mover.platform, from_folder, {target.folder.get(), target.name, to}, progress);
      !copied)
    return fail(copied.error());
  if (auto saved = mover.save_client_dir(to); !saved) {
    (void)remove_tree(to);  // the client is still whole where the settings say it is
    return fail(saved.error());
  }
  return !remove_tree(from);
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

}  // namespace

Status copy_client_folder(const platform::Platform& platform, int from, const CopyTarget& to,
                          PercentReporter& progress) {
  struct stat root {};
  if (::fstat(from, &root) != 0) return fail(read_failure(last_os_error()));
  if (!platform::is_own_folder(from)) return fail(std::string(clientenv::NOT_THE_PLAYERS_FOLDER));
  ListedFolder tree{{}, Seen(root), {}, {}, {}};
  Listing listing;
  if (auto listed = list_folder(from, {}, tree, listing); !listed) return listed;
  if (auto kept = nothing_of_the_players_lost(listing); !kept) return kept;
  const std::uint64_t total = listing.total;
  if (auto space = ensure_free_space(platform, to.path, total + COPY_MARGIN); !space) return space;

  // Copies an earlier move left beside the target (the launcher ended during it) go first.
  remove_own_folders_at(to.parent, LEFTOVER_PREFIX);
  auto temporary = make_own_folder_at(to.parent, TEMPORARY_PREFIX);
  if (!temporary) return fail(copy_failure("", temporary.error()));
  CopyWork work{.progress = progress};
  progress.set_total(total);
  if (auto filled = copy_folder(from, temporary->folder.get(), tree, {}, work); !filled) {
    (void)remove_own_folder(*temporary);
    return filled;
  }
  // The copy grew private; as the client folder it gets the old folder's access.
  auto moved = become_players_folder(*temporary, to.parent, to.name, copied_mode(root));
  if (!moved) {
    (void)remove_own_folder(*temporary);
    return fail(format_text("Не удалось завершить перенос: {}", {io_error_text(moved.error())}));
  }
  return {};
}

Result<bool> move_client_folder(platform::Platform& platform, AppState& state, EventSink& events,
                                const fs::path& to) {
  const Mover mover{platform, state, events};
  const fs::path from = clientenv::current_client_dir(platform);
  // A copy of what someone else could put there would become the player's own client.
  if (auto own = clientenv::ensure_players_client_folder(platform, from); !own) return fail(own.error());
  if (auto valid = validate_client_folder(platform, to, ClientFolderComes::moved); !valid)
    return fail(valid.error());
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
  if (renamed == std::errc::cross_device_link)
    return copy_road(mover, source->folder.get(), target, from, to);
  return fail(format_text("Папка KAVESK_MP занята другой программой. Закройте её и повторите ({})",
                          {io_error_text(renamed)}));
}

}  // namespace kavesk::mpclient
