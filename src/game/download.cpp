/*
 * Downloads the game's file list into a marked work folder and, once every file is in, renames
 * that folder into the game folder. download_game derives the plan and token from the bundled
 * list, refuses a folder that another list occupies, and counts bytes already on disk in finished
 * files and .part files. It then checks free space for the remainder, transfers each file in order
 * and renames. download_game_reporting wraps it with a thread that emits progress events from the
 * shared counters until it returns. A later run in the same folder resumes from what is on disk.
 */
#include "game/download.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <thread>

#include "clientenv/folders.hpp"
#include "core/io_error.hpp"
#include "core/text.hpp"
#include "game/download_target.hpp"
#include "net/transfer.hpp"

namespace kavesk::game {
namespace {

using Clock = std::chrono::steady_clock;

Status write_marker(const fs::path& marker, std::string_view token) {
  // O_EXCL makes the marker only ever created, never overwritten; an existing marker makes this
  // fail.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(save_error_text(marker, io_error_text(last_os_error())));
  std::error_code ec;
  std::string_view rest = token;
  while (!rest.empty() && !ec) {
    const auto written = ::write(fd, rest.data(), rest.size());
    // EINTR retries the write, and partial writes advance through the rest of the token.
    if (written < 0 && errno != EINTR) ec = last_os_error();
    if (written > 0) rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // The marker is flushed to disk before the call reports success; the descriptor is closed on
  // every path after open succeeds.
  if (!ec && ::fsync(fd) != 0) ec = last_os_error();
  ::close(fd);
  if (ec) return fail(save_error_text(marker, io_error_text(ec)));
  return {};
}

// A new work folder gets this list's marker; an existing one must already carry it.
Status prepare_work_folder(const DownloadPlan& plan) {
  auto created = ensure_dir(plan.work);
  if (!created) return fail(save_error_text(plan.work, created.error()));
  if (*created) return write_marker(plan.work / DOWNLOAD_MARKER_NAME, plan.token);
  // A folder that already existed is accepted only when its marker equals this list's token; a
  // missing or different marker refuses it.
  if (read_download_marker(plan.work) != plan.token) {
    return fail("Папка для скачивания уже занята. Выберите другое место");
  }
  return {};
}

struct Planned {
  std::vector<FileTransfer> transfers;
  std::uint64_t done = 0;
};

// The entry's place in the work folder, creating the folders on the way.
Result<fs::path> entry_target(const fs::path& work, const Object& entry) {
  // A bad list path is refused before anything is made; every part except the last is created here
  // as a folder.
  const auto parts = list_path_parts(entry.path);
  if (!parts) return fail("Некорректный путь в списке файлов игры");
  fs::path path = work;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    path /= (*parts)[i];
    if (i + 1 == parts->size()) break;
    if (auto made = ensure_dir(path); !made) return fail(save_error_text(path, made.error()));
  }
  return path;
}

Result<Planned> plan_transfers(const fs::path& work, const std::vector<Object>& list) {
  Planned planned;
  for (const auto& entry : list) {
    auto target = entry_target(work, entry);
    if (!target) return fail(target.error());
    auto existing = saved_file_len(*target, entry);
    if (!existing) return fail(existing.error());
    // A saved file of the wrong size stops the whole download instead of being replaced.
    if (*existing) {
      if (**existing != entry.size) {
        return fail(
            format_text("Размер сохранённого файла {} изменился. Выберите другую папку", {entry.path}));
      }
      planned.done += entry.size;
      continue;
    }
    fs::path part = *target;
    part += PART_FILE_SUFFIX;
    auto started = saved_file_len(part, entry);
    if (!started) return fail(started.error());
    // A .part file's length counts as done and becomes the resume offset: a 100-byte entry with 40
    // bytes in its .part file adds 40 and resumes at 40.
    planned.done += started->value_or(0);
    planned.transfers.push_back(FileTransfer{entry, *target, part, started->value_or(0)});
  }
  return planned;
}

Status ensure_free_space(const platform::Platform& platform, const fs::path& work, std::uint64_t needed) {
  const auto free = clientenv::free_space(platform, work);
  if (!free) return fail("Не удалось проверить свободное место");
  if (*free < needed) {
    return fail(format_text("Недостаточно места. Нужно {} ГБ, свободно {} ГБ",
                            {format_gigabytes(needed), format_gigabytes(*free)}));
  }
  return {};
}

// The last step: the complete work folder becomes the game folder, never replacing one that
// appeared meanwhile.
Status finish_game_folder(const DownloadPlan& plan) {
  std::error_code ec;
  // Resolves the work folder so that the game folder is made as its real sibling, named after the
  // target.
  const fs::path work = fs::canonical(plan.work, ec);
  if (ec) return fail(save_error_text(plan.work, io_error_text(ec)));
  const fs::path game = work.parent_path() / plan.target.filename();
  // RENAME_NOREPLACE makes the rename fail when the game folder already exists, and that error is
  // shown with the system's text.
  if (::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, game.c_str(), RENAME_NOREPLACE) != 0) {
    const int code = errno;
    return fail(format_text("Не удалось завершить установку в {}. {}",
                            {path_text(plan.target), std::system_category().message(code)}));
  }
  return {};
}

}  // namespace

GameSource production_game_source() {
  return GameSource{std::string(game_manifest_text()), storage_base_url()};
}

std::string format_gigabytes(std::uint64_t bytes) {
  char buffer[64];
  // Gives decimal gigabytes to one place with a comma: 1234567890 bytes give "1,2". If to_chars
  // fails the text is empty.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(bytes) / 1e9,
                                       std::chars_format::fixed, 1);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  std::ranges::replace(text, '.', ',');
  return text;
}

// Two passes rather than std::stable_partition, whose libstdc++ 12 buffer is a deprecated call that
// Clang warns about.
void sort_download_list(std::vector<Object>& list) {
  std::vector<Object> sorted;
  sorted.reserve(list.size());
  // Two passes put every other file first and RDR2.exe last, keeping the list order within each
  // pass; each object is moved exactly once.
  for (const bool executable : {false, true}) {
    for (auto& object : list) {
      if (iequals_ascii(object.path, "RDR2.exe") == executable) sorted.push_back(std::move(object));
    }
  }
  list = std::move(sorted);
}

Cancellable<fs::path> download_game(const fs::path& requested, DownloadCounters& counters,
                                    const DownloadRun& run) {
  const std::string token = list_token(run.source.list_text);
  auto plan = derive_game_install_folder(requested, token);
  if (!plan) return fail(plan.error());
  auto list = parse_game_list(run.source.list_text);
  if (!list) return fail("invalid bundled game download manifest");
  auto state = check_download_folder_free(*plan, *list);
  if (!state) return fail(state.error());
  // An already complete target returns at once, with no transfer, no counters set and no progress
  // event.
  if (*state == TargetState::complete) return plan->target;

  if (auto ready = prepare_work_folder(*plan); !ready) return fail(ready.error());
  sort_download_list(*list);
  auto planned = plan_transfers(plan->work, *list);
  if (!planned) return fail(planned.error());
  const std::uint64_t total = download_bytes(*list);
  // Only the bytes still missing must fit on the disk.
  if (auto space = ensure_free_space(run.platform, plan->work, total - planned->done); !space) {
    return fail(space.error());
  }
  // The counters are set before run.planned, so the first event already shows the resumed bytes
  // and the total.
  counters.downloaded = planned->done;
  counters.total = total;
  if (run.planned) run.planned();

  const net::HttpClient client(net::download_client_options());
  const TransferContext context{client, run.source.base_url, run.source.retry_sleep, run.pause};
  for (const auto& transfer : planned->transfers) {
    // Transfer errors are passed on unchanged, so a cancellation stays a cancellation.
    if (auto done = transfer_game_file(transfer, context, counters); !done)
      return std::unexpected(done.error());
  }
  if (auto finished = finish_game_folder(*plan); !finished) return fail(finished.error());
  return plan->target;
}

nlohmann::json progress_tick(SpeedState& speed, const DownloadCounters& counters, Clock::time_point now) {
  const std::uint64_t downloaded = counters.downloaded;
  const bool retrying = counters.retrying;
  double measured = 0;
  if (speed.sample) {
    const auto [at, then] = *speed.sample;
    // A counter that went backwards counts as no progress rather than a negative speed.
    const double delta = downloaded > then ? static_cast<double>(downloaded - then) : 0.0;
    const double elapsed = std::max(std::chrono::duration<double>(now - at).count(), 0.0);
    // Elapsed time is floored at 1 ms, so samples taken at the same instant do not divide by zero.
    measured = delta / std::max(elapsed, 0.001);
  }
  // Samples start only once a total is set; before then each tick reports zero speed.
  if (counters.total != 0) speed.sample = {now, downloaded};
  if (retrying || measured == 0) {
    speed.smoothed = 0;
  } else {
    // Smoothing at 0.7/0.3 takes a previous 10 MB/s and a new 20 MB/s to 13 MB/s. A retry or a
    // stalled tick resets the speed to 0, and the next measurement starts fresh.
    speed.smoothed = speed.smoothed == 0 ? measured : 0.7 * speed.smoothed + 0.3 * measured;
  }
  return {{"bytesPerSecond", static_cast<std::uint64_t>(std::llround(speed.smoothed))},
          {"downloaded", downloaded},
          {"retrying", retrying},
          {"total", counters.total.load()}};
}

Cancellable<fs::path> download_game_reporting(const platform::Platform& platform, EventSink& events,
                                              const fs::path& requested, const GameSource& source,
                                              DownloadCounters& counters, std::stop_token pause) {
  SpeedState speed;
  std::jthread ticker;
  // The first event goes out as soon as planning has counted what is on disk, before any transfer.
  const auto start_ticks = [&] {
    events.emit(events::game_download_progress, progress_tick(speed, counters, Clock::now()));
    // The thread reads speed and counters by reference, so it must stop before this function
    // returns.
    ticker = std::jthread([&](std::stop_token stop) {
      while (source.tick_sleep(source.tick_interval, stop)) {
        events.emit(events::game_download_progress, progress_tick(speed, counters, Clock::now()));
      }
    });
  };
  auto folder =
      download_game(requested, counters, DownloadRun{platform, source, std::move(pause), start_ticks});
  // There is no thread when download_game returned before planning finished; otherwise it is
  // stopped and joined while speed and the captured references are still alive.
  if (ticker.joinable()) {
    ticker.request_stop();
    ticker.join();
  }
  return folder;
}

}  // namespace kavesk::game
