#include "launch/progress.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <limits>
#include <sstream>

#include "clientenv/processes.hpp"
#include "core/files.hpp"
#include "core/io_error.hpp"
#include "core/json_record.hpp"
#include "core/text.hpp"
#include "launch/server_settings.hpp"

namespace kavesk::launch {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 6> PROGRESS_FILES = {"status.json", "status.json.tmp", "ready",
                                                            "ready.tmp",   "game-pid",        "game-pid.tmp"};
constexpr auto CYCLE = std::chrono::milliseconds(200);
// Without any status from the client, start looking for its window after this long.
constexpr auto SILENT_CLIENT_GRACE = std::chrono::seconds(10);
// The started client may hand over to a child and end; only this long without any client process
// is an early exit.
constexpr auto EARLY_EXIT_GRACE = std::chrono::seconds(2);
constexpr int CANCEL_CYCLES = 10;
constexpr unsigned FLASH_COUNT = 3;

struct WaitMessage {
  std::uint64_t from_second;
  std::string_view text;
};
constexpr std::array<WaitMessage, 5> WAIT_MESSAGES = {{
    {0, "Ожидаем окно мультиплеера…"},
    {15, "Игра загружается, окно откроется само…"},
    {45, "Загрузка может занять пару минут, особенно после обновления…"},
    {120, "Игра всё ещё загружается, не закрывайте лаунчер…"},
    {300,
     "Загрузка идёт дольше обычного. Если окно так и не появится, нажмите «Отмена» и запустите игру снова…"},
}};

std::atomic<std::uint64_t> launch_dir_counter{0};

// The client runs as the player and writes its progress as the player: anything else in the launch's
// folder, a file of another user's or a link, is not its word.
UniqueFd open_players_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return {};
  return fd;
}

std::optional<std::string> read_players_file(const fs::path& path) {
  const UniqueFd fd = open_players_file(path);
  if (!fd) return std::nullopt;
  return read_whole_file(fd.get());
}

std::optional<Snapshot> read_snapshot(const fs::path& path) {
  auto text = read_players_file(path);
  if (!text) return std::nullopt;
  auto parsed = json::parse_strict(*text);
  if (!parsed) return std::nullopt;
  auto snapshot = Snapshot::read(*parsed);
  if (!snapshot) return std::nullopt;
  return std::move(*snapshot);
}

bool is_listed_client_name(std::string_view exe_name) {
  const std::string lower = ascii_lower(exe_name);
  return lower.starts_with("kavesk_mp") && lower.find("dumpserver") == std::string::npos;
}

std::string exit_status_text(std::uint32_t code) {
  if (code & 0x80000000u) {
    std::ostringstream hex;
    hex << "0x" << std::hex << code;
    return "exit code: " + hex.str();
  }
  return "exit code: " + std::to_string(code);
}

std::uint64_t whole_seconds(Clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

struct SentStatus {
  std::string text;
  std::optional<std::uint8_t> percent;
  bool operator==(const SentStatus&) const = default;
};

std::string snapshot_text(const Snapshot& snapshot) {
  const std::string title = translate_client_stage(snapshot.title.value_or(""));
  const std::string detail = translate_client_stage(snapshot.detail.value_or(""));
  if (!title.empty() && !detail.empty()) return title + " · " + detail;
  return title.empty() ? detail : title;
}

// Grows the set with every descendant the list shows and gives the ids of its client processes.
std::vector<std::uint32_t> grow_and_list(const std::vector<platform::ProcessEntry>& snapshot,
                                         std::set<std::uint32_t>& pids) {
  for (const auto pid : clientenv::with_descendants(snapshot, {pids.begin(), pids.end()})) pids.insert(pid);
  std::vector<std::uint32_t> listed;
  for (const auto& p : snapshot) {
    if (pids.contains(p.pid) && is_listed_client_name(p.exe_name)) listed.push_back(p.pid);
  }
  return listed;
}

void add_progress_ids(const fs::path& launch_dir, std::set<std::uint32_t>& pids) {
  for (const auto* name : {"ready", "game-pid"}) {
    if (const auto pid = read_pid_file(launch_dir / name)) pids.insert(*pid);
  }
}

// The client's own processes: the started client while its exit is not collected (until then its id
// is nobody else's), every process of the group it leads (whose id stays the client's while one of
// them lives), every process under the client's holder but the holder itself (what left the client's
// tree, a session of its own and a double fork away, lands there), and what descends from them.
std::set<std::uint32_t> clients_own(const std::vector<platform::ProcessEntry>& snapshot,
                                    const platform::ChildProcess& client, bool client_collected) {
  std::vector<std::uint32_t> roots;
  if (!client_collected) roots.push_back(client.pid());
  const auto holder = client.holder();
  for (const auto& p : snapshot) {
    if ((p.group == client.pid() || (holder && p.parent_pid == *holder)) && p.pid != client.pid())
      roots.push_back(p.pid);
  }
  const auto own = clientenv::with_descendants(snapshot, roots);
  return {own.begin(), own.end()};
}

constexpr int HOLD_PASSES = 50;
constexpr auto HOLD_PASS = std::chrono::milliseconds(10);

// Holds the client's own processes where they are, so that none starts another (the game) or finishes
// an exec while they are listed: a held process starts nothing, so once a list shows every one of them
// held, nothing of theirs is missing from it and each reads under the name it will keep. Gives that list
// and notes in `held` each process stopped here.
std::vector<platform::ProcessEntry> hold_clients_own(platform::Platform& platform,
                                                     const platform::ChildProcess& client,
                                                     bool client_collected, std::set<std::uint32_t>& held,
                                                     const FollowClock& clock) {
  if (!client_collected && platform.stop_process(client.pid())) held.insert(client.pid());
  std::vector<platform::ProcessEntry> snapshot;
  for (int pass = 0; pass < HOLD_PASSES; ++pass) {
    snapshot = clientenv::process_snapshot(platform);
    const auto own = clients_own(snapshot, client, client_collected);
    bool all_held = true;
    for (const auto& p : snapshot) {
      if (!own.contains(p.pid) || p.threads == 0 || p.stopped) continue;
      all_held = false;
      if (platform.stop_process(p.pid)) held.insert(p.pid);
    }
    if (all_held) break;
    clock.sleep(HOLD_PASS, {});
  }
  return snapshot;
}

bool is_dump_server_name(std::string_view exe_name) {
  return ascii_lower(exe_name).find("dumpserver") != std::string::npos;
}

// Ends the client and everything it started. Each cycle first holds the client's own processes, so
// that a game it starts meanwhile is in the list, then reads the progress files again, and ends every
// living process of the client's own but a crash dump's server, whatever its name reads: one held on
// its way to the game still reads as the shell it starts from. An id the client's files named (and
// what descends from it) is ended only when named as the client, since it may be another program's by
// now. What was held and stays goes on.
LaunchResult cancel_client_launch(platform::Platform& platform, platform::ChildProcess& client,
                                  const fs::path& launch_dir, std::set<std::uint32_t>& pids,
                                  const FollowClock& clock) {
  for (int cycle = 0; cycle < CANCEL_CYCLES; ++cycle) {
    const auto before = client.try_wait();
    const bool collected = before && before->has_value();
    std::set<std::uint32_t> held;
    const auto snapshot = hold_clients_own(platform, client, collected, held, clock);
    add_progress_ids(launch_dir, pids);
    const auto own = clients_own(snapshot, client, collected);
    const auto listed = grow_and_list(snapshot, pids);
    std::set<std::uint32_t> ending;
    for (const auto& p : snapshot) {
      if (p.threads == 0) continue;
      const bool clients_own_to_end =
          own.contains(p.pid) && (p.pid == client.pid() || !is_dump_server_name(p.exe_name));
      if (clients_own_to_end || std::find(listed.begin(), listed.end(), p.pid) != listed.end())
        ending.insert(p.pid);
    }
    (void)client.terminate();
    for (const auto pid : ending) clientenv::terminate_process(platform, pid);
    for (const auto pid : held) {
      if (pid != client.pid() && !ending.contains(pid)) (void)platform.continue_process(pid);
    }
    const auto ended = client.try_wait();
    if (ending.empty() && ended && ended->has_value()) return launch_cancelled();
    clock.sleep(CYCLE, {});
  }
  return shown_failure("Не удалось завершить запуск мультиплеера.");
}

}  // namespace

Result<fs::path> create_launch_dir(const platform::Platform& platform) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t counter = launch_dir_counter.fetch_add(1);
  const fs::path dir =
      platform.temp_dir() / ("kavesk-launch-" + std::to_string(platform.current_process_id()) + "-" +
                             std::to_string(nanos < 0 ? 0 : nanos) + "-" + std::to_string(counter));
  // The player's alone whatever the umask: the client's progress comes through it, and nobody else may
  // put a word of theirs there.
  const auto temp = open_folder(dir.parent_path());
  if (!temp) return fail(temp.error().message());
  const std::string name = dir.filename().string();
  if (const auto error = make_folder_at(temp->get(), name, true)) return fail(error.message());
  const auto made = open_folder_at(temp->get(), name);
  const std::error_code error =
      !made ? made.error() : (::fchmod(made->get(), 0700) != 0 ? last_os_error() : std::error_code());
  if (error) {
    (void)remove_empty_folder_at(temp->get(), name);
    return fail(error.message());
  }
  return dir;
}

LaunchProgressGuard::~LaunchProgressGuard() {
  std::error_code ignored;
  for (const auto name : PROGRESS_FILES) fs::remove(dir_ / name, ignored);
  fs::remove(dir_, ignored);
}

Result<Snapshot> Snapshot::read(const nlohmann::json& value) {
  Snapshot s;
  json::RecordReader reader(value, "Snapshot", {"title", "detail", "percent", "error"});
  reader.optional("title", s.title)
      .optional("detail", s.detail)
      .optional("percent", s.percent)
      .optional("error", s.error);
  return reader.finish(std::move(s));
}

std::optional<std::uint32_t> read_pid_file(const fs::path& path) {
  auto text = read_players_file(path);
  if (!text) return std::nullopt;
  auto id = parse_u32_text(trim_unicode(*text));
  if (!id || *id == 0) return std::nullopt;
  return id;
}

std::string translate_client_stage(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed == "Analyzing game data") return "Анализ данных игры";
  if (trimmed == "Signing in with Rockstar Games") return "Вход в Rockstar Games";
  return std::string(trimmed);
}

std::string wait_status_text(std::uint64_t seconds) {
  std::string_view text = WAIT_MESSAGES.front().text;
  for (const auto& m : WAIT_MESSAGES) {
    if (seconds >= m.from_second) text = m.text;
  }
  const std::uint64_t rest = seconds % 60;
  return std::string(text) + " " + std::to_string(seconds / 60) + ":" + (rest < 10 ? "0" : "") +
         std::to_string(rest);
}

std::vector<std::uint32_t> collect_client_pids(const platform::Platform& platform,
                                               std::set<std::uint32_t>& pids) {
  return grow_and_list(clientenv::process_snapshot(platform), pids);
}

bool focus_game_window(platform::Platform& platform, std::uint32_t pid, bool show_when_hidden) {
  std::optional<platform::TopWindow> chosen;
  for (auto& w : platform.top_level_windows()) {
    if (w.pid != pid || w.class_name.substr(0, 31) != GAME_WINDOW_CLASS) continue;
    if (w.visible && !w.minimized) {
      chosen = std::move(w);
      break;
    }
    if (!chosen) chosen = std::move(w);
  }
  if (!chosen) return false;
  if (chosen->visible && !chosen->minimized) {
    if (platform.foreground_window() != chosen->id && !platform.bring_to_foreground(chosen->id)) {
      platform.flash_window(chosen->id, FLASH_COUNT);
    }
    return true;
  }
  if (show_when_hidden) {
    platform.show_window_async(
        chosen->id, chosen->minimized ? platform::ShowCommand::restore : platform::ShowCommand::show);
  }
  return false;
}

LaunchResult follow_client_launch(platform::Platform& platform, platform::ChildProcess& client,
                                  const fs::path& launch_dir, const LaunchStatusReporter& reporter,
                                  std::stop_token cancel, const FollowClock& clock) {
  std::set<std::uint32_t> pids{client.pid()};
  const auto loop_start = clock.now();
  std::optional<Snapshot> remembered;
  std::optional<SentStatus> last_sent;
  std::optional<Clock::time_point> waiting_since;
  std::optional<Clock::time_point> ended_since;
  for (;;) {
    const bool ready_exists = open_players_file(launch_dir / "ready").valid();
    const auto ready_pid = read_pid_file(launch_dir / "ready");
    if (ready_pid) pids.insert(*ready_pid);
    if (const auto game_pid = read_pid_file(launch_dir / "game-pid")) pids.insert(*game_pid);
    const auto listed = collect_client_pids(platform, pids);

    if (cancel.stop_requested()) return cancel_client_launch(platform, client, launch_dir, pids, clock);

    if (auto snapshot = read_snapshot(launch_dir / "status.json")) {
      if (snapshot->error) return shown_failure(*snapshot->error);
      remembered = std::move(*snapshot);
    }

    const auto now = clock.now();
    const bool waiting = ready_exists || (!remembered && now - loop_start >= SILENT_CLIENT_GRACE);
    if (waiting) {
      if (ready_pid) {
        if (focus_game_window(platform, *ready_pid, ready_exists)) return {};
      } else {
        for (const auto pid : listed) {
          if (focus_game_window(platform, pid, ready_exists)) return {};
        }
      }
    }

    std::optional<SentStatus> status;
    if (waiting) {
      if (!waiting_since) waiting_since = now;
      status = SentStatus{wait_status_text(whole_seconds(now - *waiting_since)), std::nullopt};
    } else {
      waiting_since.reset();
      if (remembered) status = SentStatus{snapshot_text(*remembered), remembered->percent};
    }
    if (status && !status->text.empty() && status != last_sent) {
      reporter.progress(status->text, status->percent);
      last_sent = std::move(status);
    }

    auto ended = client.try_wait();
    if (!ended) return shown_failure(ended.error());
    if (ended->has_value()) {
      if (!listed.empty()) {
        ended_since.reset();
      } else {
        if (!ended_since) ended_since = now;
        if (now - *ended_since >= EARLY_EXIT_GRACE) {
          return shown_failure(format_text("KAVESK_MP завершился до открытия окна мультиплеера ({}).",
                                           {exit_status_text(**ended)}));
        }
      }
    }

    clock.sleep(CYCLE, cancel);
  }
}

}  // namespace kavesk::launch
