#pragma once
// The protocol between the native side and the page, above any window layer: command calls waiting
// for their one answer, and events that wait until the page listens. A backend supplies only how an
// event reaches its page and how work reaches its main thread.
//
// Events: the launcher starts its background work (the self-update, the client update) before the
// page is up, so an event sent then would reach no listener. Until the page says its listeners are
// in place, events are held; then they are delivered in the order they were sent. A page that loads
// anew starts holding again. What is held is bounded: an event replaces the held one of its kind (its
// name; an end of work, its work's name), since a page that comes up needs only the latest of each.
// Each event keeps the order it was first sent in: one that a page did not take and that is sent again
// goes to its place among the held ones and never replaces a newer one of its kind; and once a newer
// one of its kind has gone out to a page, it never goes out or waits at all. So a page never sees an
// older state after a newer one, even when the page in a dead page's place listens before what was on
// its way to the dead one has come back.
//
// The page can end under the launcher (its web process dies) and load again in its place: the new
// page is a new listener. The answers the dead page waited for are dropped when it ends: a call's
// answer finds its way back only through its own id, ids are never given twice, and an id of the dead
// page is no longer waiting, so a worker that answers it late reaches no page.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/events.hpp"
#include "core/result.hpp"

namespace kavesk {

using InvokeResult = std::expected<nlohmann::json, std::string>;
// The page's command call: its name, its argument object, and the responder that takes the one
// answer from any thread.
using InvokeHandler = std::function<void(const std::string& name, const nlohmann::json& args,
                                         std::function<void(InvokeResult)> respond)>;

class PageBridge {
 public:
  // One event as it was sent: `order` counts the events in the order they were first sent; `page` is
  // the page it went out to (see page()).
  struct Sent {
    std::string event;
    nlohmann::json payload;
    std::uint64_t order = 0;
    std::uint64_t page = 0;
  };
  // Hands one event to the page. Called in the order the events were sent, never two at once.
  using Deliver = std::function<void(const Sent& sent)>;
  using PostToMain = std::function<Status(std::function<void()>)>;
  // Takes a call's answer back to the page; runs on the main thread, once per call.
  using Answer = std::function<void(const std::string& name, const InvokeResult& result)>;

  enum class Start { holding, listening };

  PageBridge(Deliver deliver, PostToMain post_to_main, Start start);

  // --- events; any thread
  void emit(std::string_view event, const nlohmann::json& payload);
  // An event that a page which is gone did not take: to the page listening now, or held for it.
  void resend(Sent sent);
  // An event that the page listening now could not take: it is gone, though its end has not been
  // heard yet. Held for the page that loads in its place.
  void hold_for_next_page(Sent sent);
  // The page's listeners are in place: what was held goes out now, in order, and later events at once.
  void page_listening();
  // A page is loading in place of the last one: events wait for its listeners.
  void page_loading();
  bool listening() const;

  // --- calls; main thread
  void set_invoke_handler(InvokeHandler handler);
  // One call from the page: a JSON object {"cmd": NAME, "args": {...}}. Its answer comes through
  // `answer` on the main thread, also when the call cannot be read or no handler takes it.
  void receive_call(const nlohmann::json& call, Answer answer);
  // The same call as the text the page sent. The strict reader bounds its nesting: the arguments are
  // copied on to the command. Text that is no JSON is answered as a call without a name.
  void receive_call_text(std::string_view text, Answer answer);
  // Calls still waiting for their answer are dropped with the page.
  void abandon_calls();
  // The page is gone: the calls it waited for are dropped, and events wait for the page that loads in
  // its place to listen.
  void page_ended();
  std::size_t waiting_calls() const;
  // Counts the pages that ended; any thread. An event handed out for one page is never taken by the
  // next: one whose page has ended by its turn comes back through resend().
  std::uint64_t page() const { return page_.load(); }

  // --- what the page receives, as text
  // A reply value; text in it that is not UTF-8 is replaced rather than refused.
  static std::string reply_text(const nlohmann::json& value);
  // The script that hands one event to the page's listeners (the page script's event entry).
  static std::string event_script(std::string_view event, const nlohmann::json& payload);
  // The answer to a call of a name that no command carries.
  static std::string command_not_found(std::string_view name);

 private:
  void answer(std::uint64_t id, const InvokeResult& result);
  void hold(Sent sent);
  void deliver(Sent sent);
  // Whether a newer event of this kind than `order` has gone out to a page already.
  bool outdated(const std::string& kind, std::uint64_t order) const;
  void went_out(const std::string& kind, std::uint64_t order);

  const Deliver deliver_;
  const PostToMain post_to_main_;

  mutable std::mutex events_mutex_;
  bool listening_;
  // Moves under the lock together with listening_, so that no event goes out marked for a page
  // whose successor does not listen yet.
  std::atomic<std::uint64_t> page_{0};
  std::uint64_t next_order_ = 1;
  struct Held {
    std::string kind;
    Sent sent;
  };
  // In the order the events were first sent.
  std::deque<Held> held_;
  // The order of the newest event of each kind that went out to a page.
  std::unordered_map<std::string, std::uint64_t> newest_out_;

  // Main thread only.
  InvokeHandler invoke_;
  struct Waiting {
    std::string name;
    Answer answer;
  };
  std::map<std::uint64_t, Waiting> waiting_;
  std::uint64_t next_id_ = 1;
};

}  // namespace kavesk
