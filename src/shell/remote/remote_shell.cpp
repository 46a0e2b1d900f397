#include "shell/remote/remote_shell.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>

namespace kavesk {

using Json = nlohmann::json;

namespace {

// A window told to end is given this long before it is made to.
constexpr auto window_end_wait = std::chrono::seconds(5);

bool flag(const Json& message, const char* key) {
  const auto value = message.find(key);
  return value != message.end() && value->is_boolean() && value->get<bool>();
}

}  // namespace

void RemoteShell::end_window(LetGo let_go, std::unique_ptr<LineLink> link,
                             std::chrono::steady_clock::duration wait) {
  if (let_go) let_go(wait);
  link.reset();
}

void RemoteShell::tell(std::vector<ShowAnswered>& waiting, const ShowAnswer& answer) {
  for (auto& answered : std::exchange(waiting, {}))
    if (answered) answered(answer);
}

RemoteShell::RemoteShell(StartWindow start_window, AskWindowLost ask_window_lost, WindowDeadlines deadlines,
                         PageEnds::Clock clock)
    : start_window_(std::move(start_window)),
      ask_window_lost_(std::move(ask_window_lost)),
      deadlines_(deadlines),
      clock_(std::move(clock)),
      main_thread_(std::this_thread::get_id()),
      display_(this_display()),
      ends_(std::in_place, clock_),
      delivery_([this](const std::string& script,
                       std::function<void(bool)> done) { run_event_script(script, std::move(done)); },
                [this](std::function<void()> task) { return post_to_main(std::move(task)); },
                PageBridge::Start::holding) {}

RemoteShell::~RemoteShell() {
  main_tasks_.close();
  let_window_go();
  stop_navigations();
  bridge_.abandon_calls();
}

void RemoteShell::let_window_go() {
  let_tried_go();
  if (leaving_) {
    Leaving leaving = std::move(*leaving_);
    leaving_.reset();
    end_window(std::move(leaving.let_go), std::move(leaving.link), std::chrono::seconds(0));
  }
  std::unique_ptr<LineLink> link;
  {
    std::lock_guard lock(link_mutex_);
    link = std::move(link_);
    window_ = 0;
  }
  // What was sent last (the player's quit) still goes while the process is given its moment.
  end_window(std::exchange(let_window_process_go_, nullptr), std::move(link), window_end_wait);
  drop_questions(std::nullopt);
}

int RemoteShell::run() {
  main_thread_ = std::this_thread::get_id();
  start_window(WindowPlace::screen);
  if (setup_hook_) (void)post_to_main([this] { setup_hook_(); });
  while (turn()) {
  }
  // The player's quit: the window is told to end, and given a moment to, before the work's end goes.
  let_window_go();
  // No handler runs once the work's end goes: what it reaches goes with it.
  stop_navigations();
  // A box tried on a later start's screen is no longer asked; one still up holds the launcher until it
  // is answered: its answer is to reach a live shell.
  if (box_tried_) {
    box_tried_->thread.request_stop();
    boxes_ended_.push_back(std::move(box_tried_->thread));
    box_tried_.reset();
  }
  if (asking_.joinable()) asking_.join();
  boxes_ended_.clear();
  bridge_.abandon_calls();
  return exit_code_;
}

bool RemoteShell::turn() {
  const bool open =
      timers_.empty() ? main_tasks_.wait_and_run() : main_tasks_.wait_and_run_until(timers_.begin()->first);
  if (!open) return false;
  // One at a time: a timer's task may set timers of its own, or end the loop.
  while (!exiting_ && !timers_.empty() && timers_.begin()->first <= std::chrono::steady_clock::now()) {
    auto task = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    task();
  }
  return true;
}

void RemoteShell::after(std::chrono::milliseconds wait, std::function<void()> task) {
  timers_.emplace(std::chrono::steady_clock::now() + wait, std::move(task));
}

// --- the window's process

void RemoteShell::start_window(std::optional<WindowPlace> place) {
  std::unique_lock lock(link_mutex_);
  // Under the link's lock: what moves the window's place meanwhile (send_to_place) either moves it
  // before the window starts there, or reaches the window once it has its link.
  {
    std::lock_guard mirror(mirror_mutex_);
    if (place) place_ = *place;
    place = place_;
  }
  auto started = start_window_(*place, display_);
  if (!started) {
    lock.unlock();
    say_no_window("Не удалось запустить окно лаунчера: " + started.error());
    tell(next_window_waiting_, ShowAnswer{ShowAnswer::Outcome::not_shown, screen_name(display_), {}});
    if (!ever_up_) exit(NO_WINDOW_EXIT_CODE);
    state_ = WindowState::none;
    if (retrying_) try_again_later();
    return;
  }
  state_ = WindowState::starting;
  let_window_process_go_ = std::move(started->let_go);
  // Never a number of an earlier window: that one's end may still be on its way.
  const std::uint64_t window = ++windows_started_;
  window_ = window;
  // A window that hangs before its first word would hold the launcher for ever.
  after(deadlines_.hello, [this, window] {
    if (window == window_ && state_ == WindowState::starting) answers_nothing(window);
  });
  link_ = link_to(window, std::move(started->link));
}

std::unique_ptr<LineLink> RemoteShell::link_to(std::uint64_t window, UniqueFd socket) {
  return std::make_unique<LineLink>(
      std::move(socket),
      [this, window](Json message) {
        // A message of the wrong shape is a fault of the window's, never a reason for the work to end.
        try {
          received(window, std::move(message));
        } catch (const Json::exception& e) {
          std::cerr << "a message of the window was not understood: " << e.what() << '\n';
        }
      },
      [this, window] { (void)post_to_main([this, window] { window_ended(window); }); });
}

void RemoteShell::received(std::uint64_t window, Json message) {
  const std::string op = op_of(message);
  const auto id = id_of(message);
  if (op == window_ops::reply) {
    Reply reply;
    {
      std::lock_guard lock(questions_mutex_);
      const auto it = questions_.find(id);
      if (it == questions_.end() || it->second.window != window) return;
      reply = std::move(it->second.reply);
      questions_.erase(it);
    }
    reply(std::move(message));
    return;
  }
  if (op == window_ops::navigate) {
    // Off the main thread, whose loop the window's own waits for, and off this one: a handler may wait.
    {
      std::lock_guard lock(navigations_mutex_);
      navigations_.push_back(Navigation{window, std::move(message)});
    }
    navigations_wake_.notify_all();
    return;
  }
  if (op == window_ops::page_ended) {
    // Counted here, where the window waits for the answer; one count with the window's own ends. A
    // window already replaced (its end on its way before it was let go) counts no more: its end was
    // counted as it was lost, or it was moved to another display, which is no end.
    bool again = false;
    {
      std::lock_guard link(link_mutex_);
      if (window != window_) return;
      std::lock_guard lock(ends_mutex_);
      again = ends_->ended();
    }
    // The page count moves before the window hears the answer and loads a page again. A "no" is
    // sent before the window is let go.
    const Json reply{
        {window_keys::op, window_ops::reply}, {window_keys::id, id}, {window_keys::value, again}};
    (void)post_to_main([this, window, again, reply] {
      if (window != window_) return;
      page_ended();
      if (again) return;
      (void)send_to(window, reply);
      give_up_on(window);
    });
    if (again) (void)send_to(window, reply);
    return;
  }
  if (op == window_ops::unshown) {
    // No word of a window that is up: it cannot open its screen, and ends.
    (void)post_to_main([this, window, error = message.value(window_keys::error, std::string())] {
      // A later start's screen: that start hears it, and the window stays where it is.
      if (tried_ && window == tried_->window) return;
      if (window == window_) say_no_window("Окно лаунчера KAVESK не открылось: " + error);
    });
    return;
  }
  (void)post_to_main([this, window, message = std::move(message)] {
    // The first word of a window tried on a later start's screen: it has come up there.
    if (tried_ && window == tried_->window) tried_came_up();
    if (window != window_) return;
    try {
      handle(window, message);
    } catch (const Json::exception& e) {
      std::cerr << "a message of the window was not understood: " << e.what() << '\n';
    }
  });
}

void RemoteShell::decide_navigations(std::stop_token stop) {
  std::unique_lock lock(navigations_mutex_);
  while (navigations_wake_.wait(lock, stop, [this] { return !navigations_.empty(); })) {
    const Navigation navigation = std::move(navigations_.front());
    navigations_.pop_front();
    lock.unlock();
    try {
      decide_navigation(navigation.window, navigation.message);
    } catch (const Json::exception& e) {
      std::cerr << "a message of the window was not understood: " << e.what() << '\n';
    }
    lock.lock();
  }
}

void RemoteShell::decide_navigation(std::uint64_t window, const Json& message) {
  NavigationHandler handler;
  {
    // A view closed, or a window ended, since it asked is no longer asked about.
    std::lock_guard link(link_mutex_);
    std::lock_guard lock(mirror_mutex_);
    if (const auto it = navigation_.find(message.value(window_keys::label, ""));
        window == window_ && it != navigation_.end())
      handler = it->second;
  }
  const bool allowed =
      handler && handler(message.value(window_keys::url, ""), flag(message, window_keys::by_player));
  (void)send_to(window, Json{{window_keys::op, window_ops::reply},
                             {window_keys::id, id_of(message)},
                             {window_keys::value, allowed}});
}

void RemoteShell::stop_navigations() {
  navigator_.request_stop();
  if (navigator_.joinable()) navigator_.join();
}

void RemoteShell::handle(std::uint64_t window, const Json& message) {
  const std::string op = op_of(message);
  if (op == window_ops::hello) {
    state_ = WindowState::up;
    ever_up_ = true;
    said_no_window_.clear();
    tell(next_window_waiting_, ShowAnswer{ShowAnswer::Outcome::shown, {}, screen_name(display_)});
    if (retrying_) {
      // A window is back after no window could be shown: the ends of that time are over.
      retrying_ = false;
      std::lock_guard lock(ends_mutex_);
      ends_.emplace(clock_);
    }
    mirror(message);
    after(deadlines_.ping_every, [this, window] { ping(window); });
  } else if (op == window_ops::call) {
    const Json id = message.value(window_keys::id, Json());
    bridge_.receive_call(message.value(window_keys::call, Json()),
                         [this, window, id](const std::string&, const InvokeResult& result) {
                           Json answer{{window_keys::op, window_ops::answer}, {window_keys::id, id}};
                           if (result) {
                             answer[window_keys::value] = *result;
                           } else {
                             answer[window_keys::error] = result.error();
                           }
                           (void)send_to(window, answer);
                         });
  } else if (op == window_ops::page) {
    const std::string page = message.value(window_keys::state, "");
    if (page == window_values::loading) bridge_.page_loading();
    if (page == window_values::listening) bridge_.page_listening();
  } else if (op == window_ops::place) {
    mirror(message);
  } else if (op == window_ops::in_place) {
    if (arriving_ && arriving_->window == window) arrived();
  } else if (op == window_ops::window) {
    mirror(message);
    const std::string event = message.value(window_keys::event, "");
    if (event == window_values::close_requested) {
      const bool prevented = window_events_ && window_events_(WindowEvent::close_requested);
      // Closing ends the application; the window goes with it.
      if (!prevented) exit(0);
    } else if (event == window_values::focused) {
      if (window_events_) window_events_(WindowEvent::focused);
    }
  } else if (op == window_ops::quit) {
    // The window's loop ended by the player's hand.
    exit(message.value(window_keys::code, 0));
  } else {
    std::cerr << "a message of the window was not understood: no op " << op << '\n';
  }
}

void RemoteShell::ping(std::uint64_t window) {
  if (exiting_ || window != window_) return;
  const std::uint64_t sent = ++pings_sent_;
  ask(Json{{window_keys::op, window_ops::ping}}, [this, window, sent](std::optional<Json> reply) {
    // No reply: the window is gone, and its end is heard through its link.
    if (!reply) return;
    (void)post_to_main([this, window, sent] {
      if (window == window_) pings_answered_ = std::max(pings_answered_, sent);
    });
  });
  after(deadlines_.answer, [this, window, sent] {
    if (window == window_ && pings_answered_ < sent) answers_nothing(window);
  });
  after(deadlines_.ping_every, [this, window] { ping(window); });
}

void RemoteShell::mirror(const Json& message) {
  std::lock_guard lock(mirror_mutex_);
  visible_ = flag(message, window_keys::visible);
  tray_ = flag(message, window_keys::tray);
  if (const auto place = place_named(message.value(window_keys::place, ""))) place_ = *place;
}

void RemoteShell::page_ended() {
  bridge_.page_ended();
  if (page_end_handler_) page_end_handler_();
  std::lock_guard lock(mirror_mutex_);
  labels_.clear();
  navigation_.clear();
}

std::optional<RemoteShell::Taken> RemoteShell::take_window(std::uint64_t window) {
  Taken taken;
  {
    std::lock_guard lock(link_mutex_);
    if (window != window_) return std::nullopt;
    taken.link = std::move(link_);
    window_ = 0;
  }
  taken.let_go = std::exchange(let_window_process_go_, nullptr);
  {
    std::lock_guard lock(mirror_mutex_);
    visible_ = false;
    tray_ = false;
  }
  return taken;
}

void RemoteShell::window_ended(std::uint64_t window) {
  if (tried_ && window == tried_->window) {
    tried_failed();
    return;
  }
  window_lost(window, false);
}

void RemoteShell::answers_nothing(std::uint64_t window) {
  std::cerr << "the launcher's window answers nothing; it is ended\n";
  window_lost(window, true);
}

void RemoteShell::window_lost(std::uint64_t window, bool ended_by_work) {
  if (leaving_ && leaving_->window == window) {
    // The window kept on its screen during a move ended: the move goes on without it.
    Leaving leaving = std::move(*leaving_);
    leaving_.reset();
    end_window(std::move(leaving.let_go), std::move(leaving.link), std::chrono::seconds(0));
    return;
  }
  if (arriving_ && arriving_->window == window && leaving_) {
    arrival_failed(window);
    return;
  }
  auto taken = take_window(window);
  if (!taken) return;
  const bool said_hello = state_ == WindowState::up;
  // Its socket is closed, so it is ending or gone; one that answers nothing is ended at once, since
  // it would not end when asked. Nothing of it is left behind.
  end_window(std::move(taken->let_go), std::move(taken->link), std::chrono::seconds(0));
  state_ = WindowState::none;
  if (exiting_) return;
  if (!said_hello)
    tell(next_window_waiting_, ShowAnswer{ShowAnswer::Outcome::not_shown, screen_name(display_), {}});
  if (arriving_ && arriving_->window == window) {
    // It came to a later start's screen with no window left behind, and was lost before it was there.
    Arrival arrival = std::move(*arriving_);
    arriving_.reset();
    tell(arrival.waiting, ShowAnswer{ShowAnswer::Outcome::not_shown, screen_name(arrival.display), {}});
  }
  const Loss loss{said_hello, ended_by_work};
  if (!ever_up_ && !ended_by_work && !tried_) {
    go_on_after(loss);
    return;
  }
  // The page went with its window: first the page count moves, so that what was on its way to it
  // comes back to be held for the next window.
  page_ended();
  drop_questions(window);
  // A window tried on a later start's screen takes the work over if it comes up; else what follows
  // the loss follows then.
  if (tried_) {
    loss_waits_ = loss;
    return;
  }
  go_on_after(loss);
}

void RemoteShell::go_on_after(Loss loss) {
  if (!ever_up_ && !loss.ended_by_work) {
    // The first window ended by itself before its first word (no display): the launcher cannot show
    // anything.
    std::cerr << "Окно лаунчера KAVESK не открылось: лаунчер завершается.\n";
    exit(NO_WINDOW_EXIT_CODE);
    return;
  }
  if (retrying_ && !loss.said_hello) {
    // One more try without a display; it is no end that asks the player again.
    try_again_later();
    return;
  }
  count_end();
}

void RemoteShell::give_up_on(std::uint64_t window) {
  // Told to end while its link still carries the word.
  (void)send_to(window, Json{{window_keys::op, window_ops::exit}});
  if (arriving_ && arriving_->window == window && leaving_) {
    // Its page kept ending before it was on its screen: the window before takes the work back.
    arrival_failed(window);
    return;
  }
  auto taken = take_window(window);
  if (!taken) return;
  state_ = WindowState::none;
  drop_questions(window);
  // The box waits for the window's end, off the main thread.
  ask_player([taken = std::make_shared<Taken>(std::move(*taken))]() mutable {
    end_window(std::move(taken->let_go), std::move(taken->link), window_end_wait);
  });
}

void RemoteShell::count_end() {
  bool again = false;
  {
    std::lock_guard lock(ends_mutex_);
    again = ends_->ended();
  }
  if (again) {
    start_window(std::nullopt);
    return;
  }
  ask_player();
}

void RemoteShell::ask_player(std::function<void()> before) {
  show_box(display_, std::move(before));
}

void RemoteShell::show_box(DisplayEnv display, std::function<void()> before) {
  state_ = WindowState::asking;
  const std::uint64_t box = ++boxes_;
  box_display_ = display;
  box_shown_ = false;
  end_box();
  box_ = box;
  asking_ = box_thread(box, std::move(display), std::move(before));
}

std::jthread RemoteShell::box_thread(std::uint64_t box, DisplayEnv display, std::function<void()> before) {
  return std::jthread(
      [this, box, before = std::move(before), display = std::move(display)](std::stop_token stop) {
        if (before) before();
        (void)post_to_main([this, box] { box_started(box); });
        const WindowLostAnswer answer =
            ask_window_lost_ ? ask_window_lost_(display, stop) : WindowLostAnswer::none;
        (void)post_to_main([this, box, answer] { box_answered(box, answer); });
      });
}

void RemoteShell::end_box() {
  box_ = 0;
  if (asking_.joinable()) {
    // Ended (its window program told to stop), off the main thread: its answer is no longer heard.
    asking_.request_stop();
    boxes_ended_.push_back(std::move(asking_));
  }
}

void RemoteShell::box_started(std::uint64_t box) {
  after(deadlines_.box_shown, [this, box] {
    if (box_tried_ && box == box_tried_->box) {
      tried_box_came_up();
      next_ask();
      return;
    }
    if (box != box_ || state_ != WindowState::asking || box_shown_) return;
    box_shown_ = true;
    tell(box_waiting_, ShowAnswer{ShowAnswer::Outcome::box, {}, screen_name(box_display_)});
  });
}

void RemoteShell::box_answered(std::uint64_t box, WindowLostAnswer answer) {
  if (exiting_) return;
  if (box_tried_ && box == box_tried_->box) {
    if (answer == WindowLostAnswer::none) {
      // That screen could not show it: the question stays where it is, and waits for its answer there.
      BoxTry tried = std::move(*box_tried_);
      box_tried_.reset();
      boxes_ended_.push_back(std::move(tried.thread));
      if (state_ == WindowState::asking) {
        if (box_shown_) {
          tell(tried.waiting, ShowAnswer{ShowAnswer::Outcome::box, {}, screen_name(box_display_)});
        } else {
          for (auto& waiting : tried.waiting) box_waiting_.push_back(std::move(waiting));
        }
      } else {
        tell(tried.waiting, ShowAnswer{ShowAnswer::Outcome::not_shown, screen_name(tried.display),
                                       state_ == WindowState::none ? std::string() : screen_name(display_)});
      }
      next_ask();
      return;
    }
    // Answered there: it was up there.
    tried_box_came_up();
    act_on_answer(answer);
    next_ask();
    return;
  }
  if (box != box_ || state_ != WindowState::asking) return;
  if (answer == WindowLostAnswer::none && box_tried_) {
    // The box up ended by itself while one is tried elsewhere: the question waits for that one.
    BoxTry tried = std::move(*box_tried_);
    box_tried_.reset();
    box_ = tried.box;
    box_display_ = std::move(tried.display);
    box_shown_ = false;
    boxes_ended_.push_back(std::move(asking_));
    asking_ = std::move(tried.thread);
    for (auto& waiting : tried.waiting) box_waiting_.push_back(std::move(waiting));
    return;
  }
  act_on_answer(answer);
}

void RemoteShell::act_on_answer(WindowLostAnswer answer) {
  state_ = WindowState::none;
  box_ = 0;
  tell(box_waiting_, answer == WindowLostAnswer::none
                         ? ShowAnswer{ShowAnswer::Outcome::not_shown, screen_name(box_display_), {}}
                         : ShowAnswer{ShowAnswer::Outcome::box, {}, screen_name(box_display_)});
  switch (answer) {
    case WindowLostAnswer::try_again: {
      std::lock_guard lock(ends_mutex_);
      ends_.emplace(clock_);
    }
      // The player asked for the window where the box was: it comes up there, on the screen.
      display_ = box_display_;
      start_window(WindowPlace::screen);
      return;
    case WindowLostAnswer::quit:
      exit(0);
      return;
    case WindowLostAnswer::none:
      // No box could be shown: no answer of the player's, and most likely no display. The work goes
      // on, and windows are tried again where one was last shown.
      retrying_ = true;
      retry_pause_ = deadlines_.first_retry;
      try_again_later();
      return;
  }
}

void RemoteShell::try_again_later() {
  if (nothing_to_lose_ && nothing_to_lose_()) {
    std::cerr << "Окно лаунчера не удаётся показать ни на одном экране, а никакая работа не идёт: лаунчер "
                 "завершается.\n";
    exit(NO_WINDOW_EXIT_CODE);
    return;
  }
  const auto pause = retry_pause_;
  retry_pause_ = std::min(retry_pause_ * 2, deadlines_.longest_retry);
  // One try waits at a time: this one takes the place of any set before.
  const std::uint64_t schedule = ++retry_schedule_;
  after(pause, [this, schedule] {
    // A later start of the launcher may have asked for a window meanwhile.
    if (schedule == retry_schedule_ && state_ == WindowState::none && !tried_) start_window(std::nullopt);
  });
}

void RemoteShell::try_now(WindowPlace place) {
  ++retry_schedule_;
  retry_pause_ = deadlines_.first_retry;
  start_window(place);
}

// --- sending and asking

bool RemoteShell::send(const Json& message) {
  std::lock_guard lock(link_mutex_);
  return link_ && link_->send(message);
}

bool RemoteShell::send_to(std::uint64_t window, const Json& message) {
  std::lock_guard lock(link_mutex_);
  return link_ && window == window_ && link_->send(message);
}

void RemoteShell::send_to_place(WindowPlace place, const Json& message) {
  std::lock_guard lock(link_mutex_);
  {
    std::lock_guard mirror(mirror_mutex_);
    place_ = place;
  }
  if (link_) (void)link_->send(message);
}

void RemoteShell::ask(Json question, Reply reply) {
  std::unique_lock lock(link_mutex_);
  if (!link_) {
    lock.unlock();
    reply(std::nullopt);
    return;
  }
  std::uint64_t id = 0;
  {
    std::lock_guard questions(questions_mutex_);
    id = next_question_++;
    questions_.emplace(id, Question{window_, std::move(reply)});
  }
  question[window_keys::id] = id;
  // A question the window can no longer read is answered when its end is heard.
  (void)link_->send(question);
}

std::optional<Json> RemoteShell::ask_and_wait(Json question) {
  auto answer = std::make_shared<std::promise<std::optional<Json>>>();
  auto future = answer->get_future();
  ask(std::move(question), [this, answer](std::optional<Json> reply) {
    answer->set_value(std::move(reply));
    // Wakes the main thread's loop below, when it waits there.
    (void)main_tasks_.post([] {});
  });
  if (on_main_thread()) {
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (!turn()) return std::nullopt;
    }
  }
  return future.get();
}

void RemoteShell::drop_questions(std::optional<std::uint64_t> window) {
  std::vector<Reply> dropped;
  {
    std::lock_guard lock(questions_mutex_);
    for (auto it = questions_.begin(); it != questions_.end();) {
      if (!window || it->second.window == *window) {
        dropped.push_back(std::move(it->second.reply));
        it = questions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& reply : dropped) reply(std::nullopt);
}

void RemoteShell::run_event_script(const std::string& script, std::function<void(bool)> done) {
  ask(Json{{window_keys::op, window_ops::event}, {window_keys::script, script}},
      [this, done = std::move(done)](std::optional<Json> reply) {
        const bool ran = reply && flag(*reply, window_keys::ran);
        if (on_main_thread()) {
          done(ran);
        } else {
          (void)post_to_main([done, ran] { done(ran); });
        }
      });
}

void RemoteShell::run_page_script(const std::string& script, std::function<void(std::string)> done) {
  ask(Json{{window_keys::op, window_ops::script}, {window_keys::script, script}},
      [this, done = std::move(done)](std::optional<Json> reply) {
        std::string value =
            reply ? reply->value(window_keys::value, std::string("error: no value")) : "error: no page";
        (void)post_to_main([done, value = std::move(value)] { done(value); });
      });
}

}  // namespace kavesk
