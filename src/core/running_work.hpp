#pragma once
// The work the launcher runs for the page that outlives the page which showed it: a game download, a
// client install, verification or move, a launch, the launcher's own update. The page's web process
// can end and a new page load in its place; the new page asks what runs (`running`), shows each
// piece of work with the latest of each event it sent, and learns its end from the end event, the
// same answer the dead page would have had from its call.
//
// An end that reached a page is not yet an end the player saw: the page's process may die a moment
// later, before its notice is drawn. So each end is kept (`ended`) until a page says it has had it
// on screen (`taken`), and the page that loads next shows what no page took.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/events.hpp"

namespace kavesk {

// The names of the work a new page takes over, as the page's list of them (ui/src/state/work.ts)
// spells them: a name that differs leaves the work unshown. The tests hold both lists together.
namespace works {
inline constexpr std::string_view game_download = "gameDownload";
inline constexpr std::string_view client_install = "clientInstall";
inline constexpr std::string_view client_verify = "clientVerify";
inline constexpr std::string_view client_move = "clientMove";
inline constexpr std::string_view launch = "launch";
inline constexpr std::string_view launcher_update = "launcherUpdate";
inline constexpr std::array all{game_download, client_install, client_verify,
                                client_move,   launch,         launcher_update};
}  // namespace works

class RunningWork {
 public:
  // One piece of work while it runs: the sink its events go through to the page, kept as it goes.
  class Run final : public EventSink {
   public:
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    // A run that never ended (the launcher is closing) just leaves the list: no page waits for it.
    ~Run() override;

    std::uint64_t id() const { return id_; }
    // Sends the event to the page and keeps it as this run's latest of that name.
    void emit(std::string_view event, const nlohmann::json& payload) override;
    // What was kept goes: the state the events built is over (an update that failed).
    void forget_events();
    // The run is over: it leaves the list, and the page hears its end with the call's answer, a
    // reply value or the text of a call that failed as a whole.
    void end(const nlohmann::json& reply);
    void end_failed(const std::string& text);

   private:
    friend class RunningWork;
    Run(RunningWork& owner, std::uint64_t id) : owner_(owner), id_(id) {}
    void finish(nlohmann::json end);

    RunningWork& owner_;
    const std::uint64_t id_;
    bool ended_ = false;
  };

  explicit RunningWork(EventSink& page) : page_(page) {}

  // `work` names what runs ("gameDownload"); `args` are what it was started with (the folder, the
  // server), which the page needs to show it.
  Run begin(std::string_view work, nlohmann::json args);

  // What runs now, oldest first: [{"id", "work", "args", "events": {name: latest payload}}].
  nlohmann::json running() const;
  // The ends no page has taken, oldest first, each as its end event carried it. Only the latest end of
  // each kind of work is kept: a later one of its kind is what the player last asked for.
  nlohmann::json ended() const;
  // A page has shown this end; an id that is not kept is nothing to take.
  void taken(std::uint64_t id);

  // Whether work the player started runs. The launcher's own update check runs for the whole life of
  // the process and is lost by nothing: it starts again with the launcher.
  bool holds_players_work() const;
  // Ends that a launcher before this one kept for the next start (as its `ended` gave them): kept here
  // under ids of this launcher's own, each until a page takes it. What is not such an end of a known
  // kind of work is passed over.
  void keep_ends(const nlohmann::json& ends);

 private:
  struct Entry {
    std::string work;
    nlohmann::json args;
    nlohmann::json events = nlohmann::json::object();
  };

  EventSink& page_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> runs_;
  std::map<std::uint64_t, nlohmann::json> ends_;
  std::uint64_t next_id_ = 1;
};

}  // namespace kavesk
