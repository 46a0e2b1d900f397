// Game files: finding copies, choosing the game folder, and the download.

#include "commands/command.hpp"
#include "commands/game_download.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "game/detection.hpp"
#include "game/download.hpp"
#include "game/download_target.hpp"
#include "game/game_files.hpp"
#include "game/game_folder.hpp"

namespace kavesk::commands {
namespace {

namespace fs = std::filesystem;

// Sets the folder and answers with it; the body's refusal fails the call as a whole.
CallResult apply_game_path_command(App& app, const fs::path& folder) {
  // The apply runs in run_blocking; its refusal becomes the whole call's failure text, not an
  // {ok:false} reply.
  if (auto applied = run_blocking([&] { return game::apply_game_path(app.state, app.platform, folder); });
      !applied) {
    return std::unexpected(applied.error());
  }
  return ok_reply(Json{{"gamePath", game::path_text(folder)}});
}

CallResult game_detect(Call& call) {
  // Works on a copy of the settings, so detection uses the folder list as it was at this moment.
  const auto dirs = settings_snapshot(call.app.state).gameDirs;
  const auto copies = run_blocking(
      [&] { return game::detect_game_copies(call.app.platform, dirs, game::publisher_title_list_key()); });
  Json list = Json::array();
  for (const auto& copy : copies)
    list.push_back({{"active", copy.active}, {"path", copy.path}, {"s3", copy.s3}});
  // downloadBytes is computed from a fresh parse of the manifest on every call, next to the list
  // of copies found.
  return ok_reply(Json{{"copies", std::move(list)},
                       {"downloadBytes", game::download_bytes(game::parse_game_manifest())}});
}

CallResult game_locate(Call& call) {
  Shell& shell = call.app.shell;
  // The file dialog runs on the main thread; this task blocks until the player answers or posting
  // fails.
  auto answer = ask_on_main_thread<fs::path>(shell, [&shell] {
    return shell.pick_file(std::string(game::GAME_EXE_DIALOG_TITLE), {FileFilter{"RDR2.exe", {"RDR2.exe"}}});
  });
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) return canceled_reply();
  const fs::path& file = **answer;
  std::error_code ec;
  // Only an existing regular file whose name is rdr2.exe, compared case-insensitively in ASCII,
  // passes; e.g. D:\Games\RDR2.EXE passes and D:\Games becomes the game folder.
  if (!fs::is_regular_file(file, ec) || ascii_lower(file.filename().native()) != "rdr2.exe") {
    return error_reply("Выберите RDR2.exe в папке Red Dead Redemption 2");
  }
  // A bare file name with no parent directory is refused instead of applying an empty folder.
  if (!file.has_parent_path()) return error_reply("Некорректный путь к игре");
  return apply_game_path_command(call.app, file.parent_path());
}

CallResult game_use(Call& call) {
  auto dir = call.args().string("dir");
  if (!dir) return std::unexpected(dir.error());
  return apply_game_path_command(call.app, fs::path(*dir));
}

CallResult game_pick_download_dir(Call& call) {
  Shell& shell = call.app.shell;
  auto answer = ask_on_main_thread<fs::path>(
      shell, [&shell] { return shell.pick_folder("Куда установить Red Dead Redemption 2?"); });
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) return canceled_reply();
  // The chosen folder is checked against the manifest; the reply carries the path the inspection
  // returns, not the one the player picked.
  const auto planned = run_blocking([&] {
    return game::inspect_download_folder(**answer, game::parse_game_manifest(), game::game_manifest_token());
  });
  if (!planned) return error_reply(planned.error());
  return ok_reply(Json{{"dir", game::path_text(*planned)}});
}

// Reply of a download that did not finish: the byte counters as they stood when it stopped, the
// error text or null, and whether it was a pause.
Json counters_reply(const game::DownloadCounters& counters, Json error, bool paused) {
  return {{"downloaded", counters.downloaded.load()},
          {"error", std::move(error)},
          {"ok", false},
          {"paused", paused},
          {"total", counters.total.load()}};
}

}  // namespace

Json run_game_download(App& app, const fs::path& requested, const game::GameSource& source,
                       std::stop_token shutdown, EventSink* events) {
  std::optional<Gate::Permit> permit;
  bool updating = false;
  // The slot runs the lambda to admit the download. The update gate is tried inside it, and
  // `updating` records whether it was the gate that refused. That lets the refusal text tell a
  // launcher update apart from a download already running.
  const auto pause = app.game_download_slot.claim([&] {
    // The permit sits in this function's scope, so it is held for the whole download and released
    // on return.
    permit = app.launcher_update_gate.try_acquire();
    updating = !permit;
    return !updating;
  });
  if (!pause) {
    const char* refusal = updating ? "Дождитесь окончания обновления лаунчера и продолжите загрузку игры"
                                   : "Загрузка игры уже идёт";
    return {{"error", refusal}, {"ok", false}};
  }

  // Shutting the launcher down stops the download the way a pause does: nothing is lost.
  const CancelScope stop{pause->token(), std::move(shutdown)};

  // The download fills these counters as it goes, so a pause or a failure can still report how far
  // it got.
  game::DownloadCounters counters;
  auto body = game::download_game_reporting(app.platform, events ? *events : app.shell, requested, source,
                                            counters, stop.token());

  Json reply;
  // A cancellation, whether by pause or by shutdown, gives paused true with a null error; any
  // other failure carries its text and paused false.
  if (!body && is_cancelled(body.error())) {
    reply = counters_reply(counters, nullptr, true);
  } else if (!body) {
    reply = counters_reply(counters, std::get<std::string>(body.error()), false);
  } else if (!update_settings(app.state, app.platform,
                              [&](LauncherSettings& s) { remember_game_dir(s.gameDirs, *body); })) {
    // The game is on disk even though the folder list could not be saved; the reply says so with
    // ok false.
    reply = {{"error", "Игра скачана. Не удалось сохранить копию в списке. Нажмите «Продолжить»"},
             {"ok", false}};
  } else {
    reply = {{"gamePath", game::path_text(*body)}, {"ok", true}};
  }
  return reply;
}

namespace {

CallResult game_download(Call& call) {
  auto dir = call.args().string("dir");
  if (!dir) return std::unexpected(dir.error());
  // Progress goes through this call's events, which is the run of works::game_download, and the
  // call's stop token joins the slot's pause.
  return run_game_download(call.app, fs::path(*dir), call.app.game_source(), call.stop, &call.events);
}

// All five run as tasks because each waits on a dialog, the disk or the download; only
// game_download names a work that a new page can take over.
constexpr Command commands[] = {
    {"game_detect", Runs::task, game_detect},
    {"game_locate", Runs::task, game_locate},
    {"game_use", Runs::task, game_use},
    {"game_pick_download_dir", Runs::task, game_pick_download_dir},
    {"game_download", Runs::task, game_download, works::game_download},
};

}  // namespace

std::span<const Command> game_commands() {
  return commands;
}

}  // namespace kavesk::commands
