#include "mpclient/client_move.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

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

std::expected<Place, std::error_code> place_of(const fs::path& path) {
  auto folder = open_folder(path.parent_path());
  if (!folder) return std::unexpected(folder.error());
  return Place{std::move(*folder), path.filename().string()};
}

// The file is created in the copy's own folder and read without following a link put in its place.
Status copy_one_file(const fs::path& from, int to_folder, const fs::path& relative, std::uint64_t length,
                     std::vector<char>& buffer, std::uint64_t copied, PercentReporter& progress) {
  const UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return fail(copy_failure(relative, last_os_error()));
  auto parent = open_folder_below(to_folder, relative.parent_path());
  if (!parent) return fail(copy_failure(relative, parent.error()));
  auto out = create_file_at(parent->get(), relative.filename().string());
  if (!out) return fail(copy_failure(relative, out.error()));
  std::uint64_t done = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(copy_failure(relative, last_os_error()));
    if (n == 0) break;
    if (const auto error = write_all(out->get(), {buffer.data(), static_cast<std::size_t>(n)}))
      return fail(copy_failure(relative, error));
    done += static_cast<std::uint64_t>(n);
    progress.report(copied + done);
  }
  if (::fsync(out->get()) != 0) return fail(copy_failure(relative, last_os_error()));
  struct stat written {};
  if (::fstat(out->get(), &written) != 0) return fail(copy_failure(relative, last_os_error()));
  if (done != length || static_cast<std::uint64_t>(written.st_size) != length)
    return fail(format_text("Файл {} изменился во время переноса", {relative.string()}));
  return {};
}

Status create_copy_folders(int temporary, const FolderTree& tree) {
  for (const auto& folder : tree.folders) {
    auto parent = open_folder_below(temporary, folder.parent_path());
    if (!parent) return fail(copy_failure(folder, parent.error()));
    if (const auto error = make_folder_at(parent->get(), folder.filename().string()))
      return fail(copy_failure(folder, error));
  }
  return {};
}

Status copy_links(int temporary, const FolderTree& tree) {
  for (const auto& [relative, target] : tree.links) {
    auto parent = open_folder_below(temporary, relative.parent_path());
    if (!parent) return fail(copy_failure(relative, parent.error()));
    if (::symlinkat(target.c_str(), parent->get(), relative.filename().c_str()) != 0)
      return fail(copy_failure(relative, last_os_error()));
  }
  return {};
}

// Fills the copy's own folder from the listed tree.
Status fill_copy(const fs::path& from, int temporary, const FolderTree& tree, std::uint64_t total,
                 PercentReporter& progress) {
  if (auto made = create_copy_folders(temporary, tree); !made) return made;
  std::vector<char> buffer(COPY_BUFFER);
  progress.set_total(total);
  std::uint64_t copied = 0;
  for (const auto& [relative, length] : tree.files) {
    if (auto done = copy_one_file(from / relative, temporary, relative, length, buffer, copied, progress);
        !done)
      return done;
    copied += length;
  }
  if (auto linked = copy_links(temporary, tree); !linked) return linked;
  return {};
}

// The copy grew private; as the client folder it gets the old folder's access.
unsigned access_of(const fs::path& folder) {
  struct stat old {};
  return ::stat(folder.c_str(), &old) == 0 ? old.st_mode & 07777 : 0755;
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

Result<bool> copy_road(const Mover& mover, const fs::path& from, const fs::path& to) {
  auto progress = mover.progress();
  if (auto copied = copy_client_folder(mover.platform, from, to, progress); !copied)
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

Status copy_client_folder(const platform::Platform& platform, const fs::path& from, const fs::path& to,
                          PercentReporter& progress) {
  FolderTree tree;
  if (auto listed = list_folder_tree(from, from, tree); !listed)
    return fail(format_text("Не удалось прочитать папку клиента: {}", {io_error_text(listed.error())}));
  std::uint64_t total = 0;
  for (const auto& file : tree.files) total += file.second;
  if (auto space = ensure_free_space(platform, to, total + COPY_MARGIN); !space) return space;

  auto target = place_of(to);
  if (!target) return fail(copy_failure("", target.error()));
  // Copies an earlier move left beside the target (the launcher ended during it) go first.
  remove_own_folders_at(target->folder.get(), LEFTOVER_PREFIX);
  auto temporary = make_own_folder_at(target->folder.get(), TEMPORARY_PREFIX);
  if (!temporary) return fail(copy_failure("", temporary.error()));
  if (auto filled = fill_copy(from, temporary->folder.get(), tree, total, progress); !filled) {
    (void)remove_own_folder(*temporary);
    return filled;
  }
  auto moved = become_players_folder(*temporary, target->folder.get(), target->name, access_of(from));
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
  if (auto valid = validate_client_folder(platform, to); !valid) return fail(valid.error());
  if (clientenv::game_running(platform)) return fail("Закройте игру, чтобы перенести KAVESK_MP");
  const fs::path from_text(normalize_path(from));
  const fs::path to_text(normalize_path(to));
  if (from_text == to_text) return fail("KAVESK_MP уже находится в этой папке");
  if (one_inside_the_other(from_text, to_text))
    return fail("Новая папка не может находиться внутри текущей и наоборот");
  if (!to.has_relative_path()) return fail("Некорректный путь");
  std::error_code error;
  fs::create_directories(to.parent_path(), error);
  if (error) return fail(io_error_text(error));
  auto target = place_of(to);
  if (!target) return fail(io_error_text(target.error()));
  // A copy an interrupted move left at the target still bears the launcher's mark: it goes. An empty
  // folder at the target is in the way of the rename; anything else there (a link too) is someone's.
  remove_own_folder_at(target->folder.get(), target->name);
  if (remove_empty_folder_at(target->folder.get(), target->name))
    return fail("Папка KAVESK_MP здесь уже занята. Выберите другую");

  auto source = place_of(from);
  auto renamed = source ? rename_at(source->folder.get(), source->name, target->folder.get(), target->name)
                        : source.error();
  if (!renamed) return rename_road(mover, *source, *target, to);
  if (renamed == std::errc::cross_device_link) return copy_road(mover, from, to);
  return fail(format_text("Папка KAVESK_MP занята другой программой. Закройте её и повторите ({})",
                          {io_error_text(renamed)}));
}

}  // namespace kavesk::mpclient
