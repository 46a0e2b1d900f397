#include "shell/page_bridge.hpp"

#include <algorithm>

#include "core/json_record.hpp"
#include "shell/page_script.hpp"

namespace kavesk {

using Json = nlohmann::json;

namespace {

// The kinds of events are few (the event names and the names of work), so the latest of each fits far
// below this; it bounds only what a sender of ever new names could pile up, dropping the oldest.
constexpr std::size_t MOST_HELD = 1024;

// A held event stands for every earlier one of its kind: the new page needs only the latest percent of
// each piece of work and the last of each state event. Each kind of work's end is one kind of its own.
std::string held_kind(std::string_view event, const Json& payload) {
  std::string kind(event);
  if (event == events::work_ended && payload.is_object()) {
    const auto work = payload.find("work");
    if (work != payload.end() && work->is_string()) kind += "\n" + work->get<std::string>();
  }
  return kind;
}

}  // namespace

PageBridge::PageBridge(Deliver deliver, PostToMain post_to_main, Start start)
    : deliver_(std::move(deliver)),
      post_to_main_(std::move(post_to_main)),
      listening_(start == Start::listening) {}

void PageBridge::emit(std::string_view event, const Json& payload) {
  // Delivering under the lock keeps one order for events sent from several threads at once.
  std::lock_guard lock(events_mutex_);
  Sent sent{std::string(event), payload, next_order_++};
  if (!listening_) {
    hold(std::move(sent));
    return;
  }
  deliver(std::move(sent));
}

void PageBridge::resend(Sent sent) {
  std::lock_guard lock(events_mutex_);
  if (!listening_) {
    hold(std::move(sent));
    return;
  }
  deliver(std::move(sent));
}

void PageBridge::deliver(Sent sent) {
  const std::string kind = held_kind(sent.event, sent.payload);
  if (outdated(kind, sent.order)) return;
  went_out(kind, sent.order);
  sent.page = page_.load();
  deliver_(sent);
}

bool PageBridge::outdated(const std::string& kind, std::uint64_t order) const {
  const auto newest = newest_out_.find(kind);
  return newest != newest_out_.end() && newest->second > order;
}

void PageBridge::went_out(const std::string& kind, std::uint64_t order) {
  auto& newest = newest_out_[kind];
  newest = std::max(newest, order);
  if (newest_out_.size() <= MOST_HELD) return;
  // As with what is held: only a sender of ever new names gets here, and its oldest kind goes.
  newest_out_.erase(std::ranges::min_element(newest_out_, {}, [](const auto& out) { return out.second; }));
}

void PageBridge::hold_for_next_page(Sent sent) {
  std::lock_guard lock(events_mutex_);
  hold(std::move(sent));
}

void PageBridge::hold(Sent sent) {
  std::string kind = held_kind(sent.event, sent.payload);
  if (outdated(kind, sent.order)) return;
  const auto same = std::ranges::find(held_, kind, &Held::kind);
  if (same != held_.end()) {
    if (same->sent.order > sent.order) return;
    held_.erase(same);
  }
  // Each in the place it was first sent in, so the events still arrive in the order they last happened.
  const auto place =
      std::ranges::upper_bound(held_, sent.order, {}, [](const Held& h) { return h.sent.order; });
  held_.insert(place, Held{std::move(kind), std::move(sent)});
  if (held_.size() > MOST_HELD) held_.pop_front();
}

void PageBridge::page_listening() {
  std::lock_guard lock(events_mutex_);
  if (listening_) return;
  listening_ = true;
  for (auto& held : held_) deliver(std::move(held.sent));
  held_.clear();
}

void PageBridge::page_loading() {
  std::lock_guard lock(events_mutex_);
  listening_ = false;
}

bool PageBridge::listening() const {
  std::lock_guard lock(events_mutex_);
  return listening_;
}

void PageBridge::set_invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
}

void PageBridge::receive_call(const Json& call, Answer answer) {
  const auto cmd = call.is_object() ? call.find("cmd") : call.end();
  if (!call.is_object() || cmd == call.end() || !cmd->is_string()) {
    answer("", std::unexpected(std::string("a call needs a command name")));
    return;
  }
  const std::string name = cmd->get<std::string>();
  if (!invoke_) {
    answer(name, std::unexpected(command_not_found(name)));
    return;
  }
  const auto args = call.find("args");
  const Json arguments = args != call.end() ? *args : Json::object();
  const std::uint64_t id = next_id_++;
  waiting_.emplace(id, Waiting{name, std::move(answer)});
  // The waiting answers stay on the main thread; a worker's result only carries the id there.
  invoke_(name, arguments, [this, id](InvokeResult result) {
    (void)post_to_main_([this, id, result = std::move(result)] { this->answer(id, result); });
  });
}

void PageBridge::receive_call_text(std::string_view text, Answer answer) {
  auto call = json::parse_strict(text);
  receive_call(call ? *call : Json(), std::move(answer));
}

std::string PageBridge::reply_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string PageBridge::event_script(std::string_view event, const Json& payload) {
  const std::string bridge = "window." + std::string(PAGE_GLOBAL);
  return bridge + "&&" + bridge + "." + std::string(PAGE_EVENT_ENTRY) + "(" +
         Json(std::string(event)).dump() + "," +
         payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
}

std::string PageBridge::command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

void PageBridge::answer(std::uint64_t id, const InvokeResult& result) {
  const auto it = waiting_.find(id);
  if (it == waiting_.end()) return;
  Waiting waiting = std::move(it->second);
  waiting_.erase(it);
  waiting.answer(waiting.name, result);
}

void PageBridge::abandon_calls() {
  waiting_.clear();
}

void PageBridge::page_ended() {
  {
    // Listening stops first: an event sent meanwhile is held, or goes out marked for the page that
    // ended and comes back; never marked for the page loading in its place before it listens.
    std::lock_guard lock(events_mutex_);
    listening_ = false;
    ++page_;
  }
  abandon_calls();
}

std::size_t PageBridge::waiting_calls() const {
  return waiting_.size();
}

}  // namespace kavesk
