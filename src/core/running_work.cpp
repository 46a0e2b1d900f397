/*
 * Keeps each started piece of work in a map under a fresh id until its Run ends it, recording
 * beside it the latest payload of each event name. When the run ends, its record moves into a
 * second map of ends that waits for a page to take it. Both maps and the id counter sit behind one
 * mutex. Each event and each end is stored under that lock first and only then passed to the page
 * sink, outside the lock. Ends an earlier launcher kept come in through keep_ends under new ids
 * from the same counter.
 */
#include "core/running_work.hpp"

#include <algorithm>

namespace kavesk {

using Json = nlohmann::json;

RunningWork::Run RunningWork::begin(std::string_view work, Json args) {
  std::lock_guard lock(mutex_);
  // The counter is shared with keep_ends, and a run's id becomes its end's id in finish, so no two
  // entries of ends_ share an id.
  const std::uint64_t id = next_id_++;
  runs_.emplace(id, Entry{std::string(work), std::move(args)});
  // Run has no copy or move, so the returned prvalue is built in place at the caller.
  return Run(*this, id);
}

Json RunningWork::running() const {
  std::lock_guard lock(mutex_);
  Json list = Json::array();
  // std::map walks ids in ascending order and ids only grow, which is what makes the list oldest
  // first.
  for (const auto& [id, entry] : runs_) {
    list.push_back({{"args", entry.args}, {"events", entry.events}, {"id", id}, {"work", entry.work}});
  }
  return list;
}

Json RunningWork::ended() const {
  std::lock_guard lock(mutex_);
  Json list = Json::array();
  for (const auto& [id, end] : ends_) list.push_back(end);
  return list;
}

void RunningWork::taken(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  ends_.erase(id);
}

bool RunningWork::holds_players_work() const {
  std::lock_guard lock(mutex_);
  // Only launcher_update is excluded; any other name, known or not, counts as the player's.
  return std::ranges::any_of(runs_,
                             [](const auto& run) { return run.second.work != works::launcher_update; });
}

void RunningWork::keep_ends(const Json& ends) {
  if (!ends.is_array()) return;
  std::lock_guard lock(mutex_);
  // Taken by value because the id is rewritten below.
  for (Json end : ends) {
    if (!end.is_object()) continue;
    const auto work = end.find("work");
    if (work == end.end() || !work->is_string() ||
        std::ranges::find(works::all, work->get<std::string>()) == works::all.end())
      continue;
    // The earlier launcher's id is replaced, since it could clash with ids this launcher's counter
    // hands out.
    const std::uint64_t id = next_id_++;
    end["id"] = id;
    // At most one end per work name: of two "launch" ends in the array, only the later one stays.
    std::erase_if(ends_, [&](const auto& kept) { return kept.second["work"] == end["work"]; });
    ends_.emplace(id, std::move(end));
  }
}

RunningWork::Run::~Run() {
  // After finish the entry has already left runs_, so there is nothing to erase.
  if (ended_) return;
  std::lock_guard lock(owner_.mutex_);
  owner_.runs_.erase(id_);
}

void RunningWork::Run::emit(std::string_view event, const Json& payload) {
  {
    // Kept before it is sent: a page that asks what runs after it saw the event never reads older.
    std::lock_guard lock(owner_.mutex_);
    if (const auto it = owner_.runs_.find(id_); it != owner_.runs_.end()) {
      // Overwrites the earlier payload of the same name; once the entry is gone the event is still
      // sent but not kept.
      it->second.events[std::string(event)] = payload;
    }
  }
  owner_.page_.emit(event, payload);
}

void RunningWork::Run::forget_events() {
  std::lock_guard lock(owner_.mutex_);
  if (const auto it = owner_.runs_.find(id_); it != owner_.runs_.end()) it->second.events = Json::object();
}

void RunningWork::Run::end(const Json& reply) {
  finish(Json{{"reply", reply}});
}

void RunningWork::Run::end_failed(const std::string& text) {
  finish(Json{{"failure", text}});
}

void RunningWork::Run::finish(Json end) {
  // A second end or end_failed does nothing, so the page hears exactly one end per run.
  if (ended_) return;
  ended_ = true;
  end["id"] = id_;
  {
    // Kept before it is sent, as the events are: a page that hears it and then asks finds it kept.
    std::lock_guard lock(owner_.mutex_);
    const auto it = owner_.runs_.find(id_);
    // Without an entry the end is still sent, carrying only its id and reply or failure, but it is
    // not kept.
    if (it != owner_.runs_.end()) {
      end["work"] = it->second.work;
      end["args"] = std::move(it->second.args);
      end["events"] = std::move(it->second.events);
      owner_.runs_.erase(it);
      std::erase_if(owner_.ends_, [&](const auto& kept) { return kept.second["work"] == end["work"]; });
      owner_.ends_.emplace(id_, end);
    }
  }
  owner_.page_.emit(events::work_ended, end);
}

}  // namespace kavesk
