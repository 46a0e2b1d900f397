#include "mpclient/client_move.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "clientenv/folders.hpp"
#include "clientenv/processes.hpp"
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
constexpr std::string_view TEMPORARY_NAME = "KAVESK_MP.moving";

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return last_os_error();
}

bool one_inside_the_other(const fs::path& a, const fs::path& b) {
  const auto [a_end, b_end] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return a_end == a.end() || b_end == b.end();
}

std::string copy_failure(const fs::path& relative, const std::error_code& error) {
  return format_text("Не удалось скопировать {}: {}", {relative.string(), io_error_text(error)});
}

Status copy_one_file(const fs::path& from, const fs::path& to, const fs::path& relative, std::uint64_t length,
                     std::vector<char>& buffer, std::uint64_t copied, PercentReporter& progress) {
  const UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return fail(copy_failure(relative, last_os_error()));
  const UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.valid()) return fail(copy_failure(relative, last_os_error()));
  std::uint64_t done = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(copy_failure(relative, last_os_error()));
    if (n == 0) break;
    for (ssize_t written = 0; written < n;) {
      const ssize_t w = ::write(out.get(), buffer.data() + written, static_cast<std::size_t>(n - written));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(copy_failure(relative, last_os_error()));
      written += w;
    }
    done += static_cast<std::uint64_t>(n);
    progress.report(copied + done);
  }
  if (::fsync(out.get()) != 0) return fail(copy_failure(relative, last_os_error()));
  std::error_code error;
  const auto written_length = fs::file_size(to, error);
  if (error) return fail(copy_failure(relative, error));
  if (done != length || written_length != length)
    return fail(format_text("Файл {} изменился во время переноса", {relative.string()}));
  return {};
}

Status create_copy_folders(const fs::path& temporary, const FolderTree& tree) {
  std::error_code error;
  fs::create_directories(temporary, error);
  if (error) return fail(copy_failure("", error));
  for (const auto& folder : tree.folders) {
    fs::create_directory(temporary / folder, error);
    if (error) return fail(copy_failure(folder, error));
  }
  return {};
}

// What a move works with.
struct Mover {
  platform::Platform& platform;
  AppState& state;
  EventSink& events;

  Status save_client_dir(const fs::path& to) const { return clientenv::save_client_dir(state, platform, to, true); }
  // Nothing is shown before the first whole percent of a copy.
  PercentReporter progress() const {
    return PercentReporter([&events = events](std::uint8_t percent) { events.emit(events::client_move_progress, percent); },
                           0);
  }
};

Result<bool> copy_road(const Mover& mover, const fs::path& from, const fs::path& to) {
  const fs::path temporary = to.parent_path() / TEMPORARY_NAME;
  std::error_code ignored;
  auto progress = mover.progress();
  if (auto copied = copy_client_folder(mover.platform, from, temporary, to, progress); !copied) {
    fs::remove_all(temporary, ignored);
    return fail(copied.error());
  }
  if (auto saved = mover.save_client_dir(to); !saved) {
    fs::remove_all(to, ignored);  // the client is still whole where the settings say it is
    return fail(saved.error());
  }
  std::error_code removal;
  fs::remove_all(from, removal);
  return !removal;
}

Result<bool> rename_road(const Mover& mover, const fs::path& from, const fs::path& to) {
  const auto saved = mover.save_client_dir(to);
  if (saved) {
    mover.progress().send(100);
    return true;
  }
  if (const auto back = rename_no_replace(to, from)) return fail(saved.error() + "; " + io_error_text(back));
  return fail(saved.error());
}

// An empty folder at the target is in the way of the rename; anything else there is the player's.
bool clear_empty_target(const fs::path& to) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(to, ec))) return true;
  return ::rmdir(to.c_str()) == 0;
}

}  // namespace

Status copy_client_folder(const platform::Platform& platform, const fs::path& from, const fs::path& temporary,
                          const fs::path& to, PercentReporter& progress) {
  std::error_code error;
  if (fs::exists(fs::symlink_status(temporary, error))) {
    fs::remove_all(temporary, error);
    if (error) return fail(io_error_text(error));
  }
  FolderTree tree;
  if (auto listed = list_folder_tree(from, from, tree); !listed)
    return fail(format_text("Не удалось прочитать папку клиента: {}", {io_error_text(listed.error())}));
  std::uint64_t total = 0;
  for (const auto& file : tree.files) total += file.second;
  if (auto space = ensure_free_space(platform, temporary, total + COPY_MARGIN); !space) return space;
  if (auto made = create_copy_folders(temporary, tree); !made) return made;

  std::vector<char> buffer(COPY_BUFFER);
  progress.set_total(total);
  std::uint64_t copied = 0;
  for (const auto& [relative, length] : tree.files) {
    if (auto done =
            copy_one_file(from / relative, temporary / relative, relative, length, buffer, copied, progress);
        !done)
      return done;
    copied += length;
  }
  for (const auto& [relative, target] : tree.links) {
    fs::create_symlink(target, temporary / relative, error);
    if (error) return fail(copy_failure(relative, error));
  }
  if (const auto renamed = rename_no_replace(temporary, to))
    return fail(format_text("Не удалось завершить перенос: {}", {io_error_text(renamed)}));
  return {};
}

Result<bool> move_client_folder(platform::Platform& platform, AppState& state, EventSink& events,
                                const fs::path& to) {
  const Mover mover{platform, state, events};
  const fs::path from = clientenv::current_client_dir(platform);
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
  if (!clear_empty_target(to)) return fail("Папка KAVESK_MP здесь уже занята. Выберите другую");

  const auto renamed = rename_no_replace(from, to);
  if (!renamed) return rename_road(mover, from, to);
  if (renamed == std::errc::cross_device_link) return copy_road(mover, from, to);
  return fail(format_text("Папка KAVESK_MP занята другой программой. Закройте её и повторите ({})",
                          {io_error_text(renamed)}));
}

}  // namespace kavesk::mpclient
