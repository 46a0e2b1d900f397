/*
 * Relays between the window's shell and the work at the other end of a line-based JSON link: shell
 * events, page calls and state changes go out as messages, and the work's messages come back as
 * window actions. Replies to the relay's blocking questions and answers to page calls are settled
 * on the link's reader thread; other messages are posted to the main loop and dispatched by
 * handle. Calls and questions draw ids from one counter and wait in two maps under one mutex. When
 * the link ends, the window is told to exit, with a timed hard exit behind it.
 */
#include "shell/gtk/window_relay.hpp"

#include <cstdlib>
#include <iostream>
#include <string>

#include "core/cancel.hpp"

namespace kavesk::gtk {

using Json = nlohmann::json;

namespace {

// The work answers these questions on its link's reader, at once; a work that does not answer in this
// time is as good as gone, and its end is heard in a moment.
constexpr auto question_wait = std::chrono::milliseconds(5000);
// How long a window whose work is gone may take to end by itself.
constexpr auto orphan_wait = std::chrono::seconds(5);

}  // namespace

WindowRelay::WindowRelay(GtkShell& shell, UniqueFd link) : shell_(shell) {
  shell_.set_invoke_handler(
      [this](const std::string& name, const Json& args, std::function<void(InvokeResult)> respond) {
        std::uint64_t id = 0;
        {
          // The responder is stored before the call is sent, so an answer that comes back at once
          // finds it waiting.
          std::lock_guard lock(mutex_);
          id = next_id_++;
          calls_.emplace(id, std::move(respond));
        }
        (void)link_->send(Json{{window_keys::op, window_ops::call},
                               {window_keys::id, id},
                               {window_keys::call, {{window_keys::cmd, name}, {window_keys::args, args}}}});
      });
  shell_.set_page_end_handler([this] {
    // The page's waiting calls went with it; their answers, if they come, find no one.
    std::lock_guard lock(mutex_);
    calls_.clear();
  });
  shell_.set_page_watch(GtkShell::PageWatch{
      .loading =
          [this] {
            (void)link_->send(
                Json{{window_keys::op, window_ops::page}, {window_keys::state, window_values::loading}});
          },
      .listening =
          [this] {
            (void)link_->send(
                Json{{window_keys::op, window_ops::page}, {window_keys::state, window_values::listening}});
          },
      .may_load_again =
          [this] {
            // The work counts the page's ends with its window's own; without its word the page loads
            // again, and a work that is gone ends the window anyway.
            const auto reply = ask(Json{{window_keys::op, window_ops::page_ended}}, question_wait);
            // No reply (a failed send or a timeout) counts as yes, as does a reply without a
            // value; only an explicit false keeps the page from loading again.
            return !reply || reply->value(window_keys::value, true);
          },
  });
  shell_.set_window_event_handler([this](WindowEvent event) {
    const bool close = event == WindowEvent::close_requested;
    (void)link_->send(
        Json{{window_keys::op, window_ops::window},
             {window_keys::event, close ? window_values::close_requested : window_values::focused},
             {window_keys::visible, shell_.main_window_visible()},
             {window_keys::tray, shell_.has_tray_icon()}});
    // The work decides a close, and tells the window to end when it ends the launcher.
    return close;
  });
  shell_.set_place_watch([this](WindowPlace place) {
    (void)link_->send(Json{{window_keys::op, window_ops::place},
                           {window_keys::place, place_name(place)},
                           {window_keys::visible, shell_.main_window_visible()},
                           {window_keys::tray, shell_.has_tray_icon()}});
  });
  shell_.set_in_place_watch([this] { (void)link_->send(Json{{window_keys::op, window_ops::in_place}}); });
  shell_.set_setup_hook([this] {
    (void)link_->send(Json{{window_keys::op, window_ops::hello},
                           {window_keys::visible, shell_.main_window_visible()},
                           {window_keys::tray, shell_.has_tray_icon()}});
  });
  link_ = std::make_unique<LineLink>(
      std::move(link),
      [this](Json message) {
        // A message whose fields have the wrong JSON types is logged and dropped instead of
        // escaping into the reader.
        try {
          received(std::move(message));
        } catch (const Json::exception& e) {
          std::cerr << "a message of the work was not understood: " << e.what() << '\n';
        }
      },
      [this] {
        // The work is gone: the window has nothing left to show. A loop of a dialog's own may hold the
        // window's loop up; the process ends anyway a moment later.
        (void)shell_.post_to_main([this] {
          // Set before exiting so that run does not report a quit to a work that is gone.
          told_to_exit_ = true;
          shell_.exit(0);
        });
        // Called off when the loop ends in time (a dialog answered meanwhile): the process then ends
        // as usual.
        orphan_end_ = std::jthread([](std::stop_token stop) {
          // sleep_for returning true means the whole wait passed with no stop request; _Exit then
          // ends the process without running destructors or exit handlers.
          if (sleep_for(orphan_wait, stop)) std::_Exit(0);
        });
      });
}

WindowRelay::~WindowRelay() {
  link_.reset();
  // Calls off the orphan timer so a window that is ending normally is not cut short; the jthread's
  // destructor then joins it.
  orphan_end_.request_stop();
}

int WindowRelay::run() {
  const int code = shell_.run();
  // Only a window that ended without the work's order reports its exit code, so the work learns
  // that the window is gone.
  if (!told_to_exit_) (void)link_->send(Json{{window_keys::op, window_ops::quit}, {window_keys::code, code}});
  return code;
}

void WindowRelay::received(Json message) {
  // Replies are settled on the reader thread, not through the main loop, so an ask blocking the
  // main thread can still be woken.
  if (op_of(message) == window_ops::reply) {
    std::shared_ptr<std::promise<Json>> waiting;
    {
      std::lock_guard lock(mutex_);
      const auto it = questions_.find(id_of(message));
      // An id no longer waiting, because its ask gave up or the reply came twice, is dropped.
      if (it == questions_.end()) return;
      waiting = std::move(it->second);
      questions_.erase(it);
    }
    waiting->set_value(std::move(message));
    return;
  }
  if (op_of(message) == window_ops::answer) {
    std::function<void(InvokeResult)> respond;
    {
      std::lock_guard lock(mutex_);
      const auto it = calls_.find(id_of(message));
      if (it == calls_.end()) return;
      respond = std::move(it->second);
      calls_.erase(it);
    }
    const auto error = message.find(window_keys::error);
    // Only a string error rejects the call; otherwise it resolves with the value, or JSON null
    // when there is none, so an answer with a numeric error and value 1 resolves with 1.
    if (error != message.end() && error->is_string()) {
      respond(std::unexpected(error->get<std::string>()));
    } else {
      respond(message.value(window_keys::value, Json()));
    }
    return;
  }
  (void)shell_.post_to_main([this, message = std::move(message)] {
    try {
      handle(message);
    } catch (const Json::exception& e) {
      std::cerr << "a message of the work was not understood: " << e.what() << '\n';
    }
  });
}

void WindowRelay::handle(const Json& message) {
  const std::string op = op_of(message);
  // A message without an id gets null, and its reply carries null back.
  const Json id = message.value(window_keys::id, Json());
  if (op == window_ops::event) {
    shell_.run_event(message.value(window_keys::script, ""), [this, id](bool ran) {
      send_reply(id, Json{{window_keys::ran, ran}});
    });
  } else if (op == window_ops::show) {
    shell_.show_main_window();
  } else if (op == window_ops::minimize) {
    shell_.minimize_main_window();
  } else if (op == window_ops::close) {
    shell_.close_main_window();
  } else if (op == window_ops::to_tray) {
    shell_.minimize_to_tray();
  } else if (op == window_ops::hide_tray) {
    shell_.hide_tray_icon();
  } else if (op == window_ops::exit) {
    // Marked so that run sends no quit for an exit the work itself asked for.
    told_to_exit_ = true;
    shell_.exit(0);
  } else if (op == window_ops::dialog) {
    std::optional<std::filesystem::path> picked;
    const std::string title = message.value(window_keys::title, "");
    if (message.value(window_keys::kind, "") == window_values::folder) {
      picked = shell_.pick_folder(title);
    } else {
      std::vector<FileFilter> filters;
      // Filters that are not objects and patterns that are not strings are skipped: [{name:
      // Images, patterns: [*.png, 3]}, 7] gives one filter, Images, with *.png.
      for (const auto& filter : message.value(window_keys::filters, Json::array())) {
        if (!filter.is_object()) continue;
        FileFilter own{filter.value(window_keys::name, ""), {}};
        for (const auto& pattern : filter.value(window_keys::patterns, Json::array()))
          if (pattern.is_string()) own.patterns.push_back(pattern.get<std::string>());
        filters.push_back(std::move(own));
      }
      picked = shell_.pick_file(title, filters);
    }
    // A cancelled pick replies with null, a chosen one with its path as a string.
    send_reply(id, Json{{window_keys::value, picked ? Json(picked->string()) : Json(nullptr)}});
  } else if (op == window_ops::add_view) {
    const Json rect = message.value(window_keys::rect, Json::object());
    const std::string label = message.value(window_keys::label, "");
    const auto added = shell_.add_child_view(
        label,
        LogicalRect{rect.value(window_keys::x, 0.0), rect.value(window_keys::y, 0.0),
                    rect.value(window_keys::width, 0.0), rect.value(window_keys::height, 0.0)},
        message.value(window_keys::url, ""), [this, label](const std::string& url, bool by_player) {
          const auto reply = ask(Json{{window_keys::op, window_ops::navigate},
                                      {window_keys::label, label},
                                      {window_keys::url, url},
                                      {window_keys::by_player, by_player}},
                                 question_wait);
          // Unlike a page reload, a navigation the work does not confirm in time is refused.
          return reply && reply->value(window_keys::value, false);
        });
    send_reply(id, added ? Json::object() : Json{{window_keys::error, added.error()}});
  } else if (op == window_ops::close_view) {
    shell_.close_child_view(message.value(window_keys::label, ""));
  } else if (op == window_ops::script) {
    shell_.run_page_script(message.value(window_keys::script, ""), [this, id](std::string value) {
      send_reply(id, Json{{window_keys::value, std::move(value)}});
    });
  } else if (op == window_ops::reload) {
    shell_.reload_page();
  } else if (op == window_ops::ping) {
    // Answered from the window's main loop: a loop that hangs answers nothing, and the work ends it.
    send_reply(id, Json::object());
  } else {
    std::cerr << "a message of the work was not understood: no op " << op << '\n';
  }
}

void WindowRelay::send_reply(const Json& id, Json reply) {
  reply[window_keys::op] = window_ops::reply;
  reply[window_keys::id] = id;
  (void)link_->send(reply);
}

std::optional<Json> WindowRelay::ask(Json question, std::chrono::milliseconds wait) {
  // The promise is shared with the map, so a reply landing just as the wait times out still fills
  // a live promise.
  auto waiting = std::make_shared<std::promise<Json>>();
  auto reply = waiting->get_future();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    questions_.emplace(id, waiting);
    question[window_keys::id] = id;
  }
  // A failed send skips the wait; either way the entry is removed, so a late reply finds nothing.
  if (link_->send(question) && reply.wait_for(wait) == std::future_status::ready) return reply.get();
  std::lock_guard lock(mutex_);
  questions_.erase(id);
  return std::nullopt;
}

}  // namespace kavesk::gtk
