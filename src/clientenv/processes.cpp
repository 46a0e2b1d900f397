/*
 * Finds the game's running processes in the platform's process list and turns them into refusals
 * or into ids to end. running_game_processes filters a fresh snapshot by name and by a nonzero
 * thread count; game_running and ensure_game_closed build on it. with_descendants widens ids over
 * a snapshot so that a caller can end whole trees with terminate_process.
 */
#include "clientenv/processes.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "core/text.hpp"

namespace kavesk::clientenv {
namespace {

// Sorted by their lower-cased spelling and with names that differ only in case given once, so the
// player reads each program one time.
std::string process_names_text(const std::vector<ProcessEntry>& processes) {
  std::vector<std::string> names;
  for (const auto& p : processes) names.push_back(p.exe_name);
  // Sorting on the lower-cased spelling puts case variants next to each other, which std::unique
  // needs, since it only drops adjacent duplicates. std::sort is not stable, so which spelling
  // survives is not fixed: RedM.exe, redm.exe and CitiLaunch.exe give "CitiLaunch.exe, " followed
  // by either RedM spelling.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return ascii_lower(a) < ascii_lower(b); });
  names.erase(std::unique(names.begin(), names.end(),
                          [](const std::string& a, const std::string& b) { return iequals_ascii(a, b); }),
              names.end());
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

}  // namespace

std::vector<ProcessEntry> process_snapshot(const Platform& platform) {
  auto snapshot = platform.process_snapshot();
  return snapshot ? std::move(*snapshot) : std::vector<ProcessEntry>{};
}

bool is_game_process_name(std::string_view exe_name) {
  const std::string name = ascii_lower(exe_name);
  // Matching is on the lower-cased name, so RedM_GTAProcess.exe passes the third test.
  return name == "redm.exe" || name == "citilaunch.exe" ||
         (name.starts_with("redm") && name.ends_with("gtaprocess.exe")) ||
         (name.starts_with("kavesk_mp") && name.ends_with(".exe"));
}

std::vector<ProcessEntry> running_game_processes(const Platform& platform) {
  std::vector<ProcessEntry> out;
  for (auto& p : process_snapshot(platform)) {
    if (p.threads != 0 && is_game_process_name(p.exe_name)) out.push_back(std::move(p));
  }
  return out;
}

bool game_running(const Platform& platform) {
  return !running_game_processes(platform).empty();
}

Status ensure_game_closed(const Platform& platform) {
  const auto running = running_game_processes(platform);
  if (running.empty()) return {};
  const std::string names = process_names_text(running);
  // The loop checks every process before the message is chosen. A single process this user may not
  // end picks the longer text, which says the launcher cannot close the game, probably because it
  // runs as administrator.
  for (const auto& p : running) {
    if (!platform.may_terminate_process(p.pid)) {
      return fail(format_text(
          "Игра всё ещё запущена ({}), и лаунчер не может её закрыть: вероятно, она запущена от имени "
          "администратора. Завершите эти процессы в диспетчере задач или перезагрузите компьютер.",
          {names}));
    }
  }
  return fail(format_text("Закройте игру перед обновлением клиента ({})", {names}));
}

void terminate_process(Platform& platform, std::uint32_t pid) {
  // The process may have ended on its own since the snapshot; either way it is gone or not ours to end.
  (void)platform.terminate_process(pid);
}

std::vector<std::uint32_t> with_descendants(const std::vector<ProcessEntry>& snapshot,
                                            std::vector<std::uint32_t> ids) {
  std::unordered_set<std::uint32_t> known(ids.begin(), ids.end());
  // ids grows while it is walked, so the loop uses an index rather than an iterator. known keeps a
  // pid from being added twice even when parent links loop. Example: ids {10}, with 11 a child of
  // 10 and 12 a child of 11, gives {10, 11, 12}.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::uint32_t parent = ids[i];
    for (const auto& p : snapshot) {
      if (p.parent_pid == parent && p.pid != 0 && known.insert(p.pid).second) ids.push_back(p.pid);
    }
  }
  return ids;
}

}  // namespace kavesk::clientenv
