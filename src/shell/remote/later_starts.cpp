// A later start's ask for the window: on the screen the window is on, or a window tried on another
// one, which takes the work over only once it has come up there.

#include <iostream>

#include "shell/remote/remote_shell.hpp"

namespace kavesk {

using Json = nlohmann::json;

// --- later starts

void RemoteShell::show_on(DisplayEnv display, ShowAnswered answered) {
  (void)post_to_main([this, display = std::move(display), answered = std::move(answered)]() mutable {
    // A launcher that is ending answers nothing: the later start says so itself.
    if (exiting_) return;
    ask_for_window(std::move(display), std::move(answered));
  });
}

void RemoteShell::ask_for_window(DisplayEnv display, ShowAnswered answered) {
  if (tried_ || arriving_ || box_tried_) {
    const DisplayEnv& tried = tried_ ? tried_->display : arriving_ ? arriving_->display : box_tried_->display;
    if (!display.empty() && same_screen(display, tried)) {
      // The screen tried already: this start hears of that try.
      auto& waiting = tried_ ? tried_->waiting : arriving_ ? arriving_->waiting : box_tried_->waiting;
      waiting.push_back(std::move(answered));
      return;
    }
    const DisplayEnv& here = state_ == WindowState::asking ? box_display_ : display_;
    // A window that came with none left behind is the only one: it is not given up for its old screen.
    if (display.empty() || !same_screen(display, here) || (arriving_ && !leaving_)) {
      // Another screen, or none named: once the try has ended, this start hears what came of its own.
      waiting_asks_.emplace_back(std::move(display), std::move(answered));
      return;
    }
    // The player is at the screen the window (or the box) is on: the screen tried is no longer asked for.
    let_tried_go();
    if (arriving_) arrival_failed(arriving_->window);
    if (box_tried_) {
      BoxTry box = std::move(*box_tried_);
      box_tried_.reset();
      box.thread.request_stop();
      boxes_ended_.push_back(std::move(box.thread));
      tell(box.waiting, ShowAnswer{ShowAnswer::Outcome::box, {}, screen_name(box_display_)});
    }
    if (exiting_) return;
  }
  if (display.empty()) {
    // A start that names no screen (a console's): the window is shown wherever it is.
    show_here(std::move(answered));
    return;
  }
  if (state_ == WindowState::asking) {
    if (same_screen(display, box_display_)) {
      show_here(std::move(answered));
      return;
    }
    // The player is at the other screen now: the question goes there once a box has come up there.
    try_box(std::move(display), std::move(answered));
    return;
  }
  if (!same_screen(display, display_)) {
    try_display(std::move(display), std::move(answered));
    return;
  }
  // The screen the window is on, named again: whatever else of the session changed (its bus after a
  // new login) is for the windows to come.
  display_ = std::move(display);
  if (const auto loss = std::exchange(loss_waits_, std::nullopt)) {
    // The window was lost while one was tried elsewhere: what follows its loss follows now.
    go_on_after(*loss);
    if (exiting_) return;
  }
  show_here(std::move(answered));
}

void RemoteShell::next_ask() {
  while (!exiting_ && !tried_ && !arriving_ && !box_tried_ && !waiting_asks_.empty()) {
    auto [display, answered] = std::move(waiting_asks_.front());
    waiting_asks_.pop_front();
    ask_for_window(std::move(display), std::move(answered));
  }
}

void RemoteShell::show_here(ShowAnswered answered) {
  switch (state_) {
    case WindowState::none:
      if (tried_) {
        tried_->waiting.push_back(std::move(answered));
        return;
      }
      // A work left without a window (its box could not be shown) gets one again, at once.
      next_window_waiting_.push_back(std::move(answered));
      try_now(WindowPlace::screen);
      return;
    case WindowState::starting:
      next_window_waiting_.push_back(std::move(answered));
      send_to_place(WindowPlace::screen, Json{{window_keys::op, window_ops::show}});
      return;
    case WindowState::up:
      send_to_place(WindowPlace::screen, Json{{window_keys::op, window_ops::show}});
      if (answered) answered(ShowAnswer{ShowAnswer::Outcome::shown, {}, screen_name(display_)});
      return;
    case WindowState::asking:
      if (box_shown_) {
        if (answered) answered(ShowAnswer{ShowAnswer::Outcome::box, {}, screen_name(box_display_)});
      } else {
        box_waiting_.push_back(std::move(answered));
      }
      return;
  }
}

void RemoteShell::try_display(DisplayEnv display, ShowAnswered answered) {
  if (tried_ && same_screen(tried_->display, display)) {
    tried_->display = std::move(display);
    tried_->waiting.push_back(std::move(answered));
    return;
  }
  const std::string asked = screen_name(display);
  // The player asked for the window by starting the launcher there: it comes up on the screen.
  auto started = start_window_(WindowPlace::screen, display);
  if (!started) {
    std::cerr << "Не удалось запустить окно лаунчера на экране " << asked << ": " << started.error() << '\n';
    if (answered) answered(ShowAnswer{ShowAnswer::Outcome::not_shown, asked, screen_name(display_)});
    next_ask();
    return;
  }
  const std::uint64_t window = ++windows_started_;
  // From a value: Clang takes Tried for not default-constructible, as it judged it within the class.
  tried_.emplace(Tried{});
  tried_->window = window;
  tried_->display = std::move(display);
  tried_->let_go = std::move(started->let_go);
  tried_->waiting.push_back(std::move(answered));
  // While it is tried, the tries of a work without a window wait for it.
  ++retry_schedule_;
  after(deadlines_.hello, [this, window] {
    if (tried_ && tried_->window == window) {
      tried_failed();
    } else if (window == window_ && state_ == WindowState::starting) {
      // It took the work over with another word first, and has not said hello since.
      answers_nothing(window);
    }
  });
  tried_->link = link_to(window, std::move(started->link));
}

void RemoteShell::tried_came_up() {
  Tried tried = std::move(*tried_);
  tried_.reset();
  // The work goes to the new window at once: the player is at the new screen, and the work it shows
  // lives here. The window up stays on its screen meanwhile, until the new one is in its place there.
  if (window_ != 0) {
    const std::uint64_t before = window_;
    const bool was_up = state_ == WindowState::up;
    WindowPlace place = WindowPlace::screen;
    bool visible = false;
    bool tray = false;
    {
      std::lock_guard lock(mirror_mutex_);
      place = place_;
      visible = visible_;
      tray = tray_;
    }
    if (auto taken = take_window(before)) {
      if (was_up) {
        leaving_ = Leaving{before, std::move(taken->link), std::move(taken->let_go), place, visible, tray};
      } else {
        // One that never came up shows nothing to keep.
        end_window(std::move(taken->let_go), std::move(taken->link), std::chrono::seconds(0));
      }
      page_ended();
      drop_questions(before);
    }
  }
  std::vector<ShowAnswered> waiting = std::move(tried.waiting);
  if (state_ == WindowState::asking) {
    // A box was up meanwhile: the window it asked about is here.
    end_box();
    for (auto& start : std::exchange(box_waiting_, {})) waiting.push_back(std::move(start));
    std::lock_guard lock(ends_mutex_);
    ends_.emplace(clock_);
  }
  loss_waits_.reset();
  {
    std::lock_guard lock(link_mutex_);
    window_ = tried.window;
    link_ = std::move(tried.link);
    std::lock_guard mirror(mirror_mutex_);
    place_ = WindowPlace::screen;
  }
  let_window_process_go_ = std::move(tried.let_go);
  state_ = WindowState::starting;
  ++retry_schedule_;
  retry_pause_ = deadlines_.first_retry;
  const std::uint64_t window = tried.window;
  arriving_ = Arrival{window, std::move(tried.display), std::move(waiting)};
  // One that does not come into its place gives the window before back; with none before, it is the
  // window the work has, and stays.
  after(deadlines_.hello, [this, window] {
    if (arriving_ && arriving_->window == window && leaving_) arrival_failed(window);
  });
}

void RemoteShell::arrived() {
  Arrival arrival = std::move(*arriving_);
  arriving_.reset();
  if (leaving_) {
    Leaving leaving = std::move(*leaving_);
    leaving_.reset();
    end_window(std::move(leaving.let_go), std::move(leaving.link), std::chrono::seconds(0));
  }
  display_ = std::move(arrival.display);
  tell(arrival.waiting, ShowAnswer{ShowAnswer::Outcome::shown, {}, screen_name(display_)});
  next_ask();
}

void RemoteShell::arrival_failed(std::uint64_t window) {
  auto taken = take_window(window);
  if (!taken) return;
  end_window(std::move(taken->let_go), std::move(taken->link), std::chrono::seconds(0));
  page_ended();
  drop_questions(window);
  Arrival arrival = std::move(*arriving_);
  arriving_.reset();
  bring_back_leaving();
  const std::string asked = screen_name(arrival.display);
  const std::string where = screen_name(display_);
  std::cerr << "Окно лаунчера не удалось показать на экране " << asked << ": оно остаётся на экране " << where
            << ".\n";
  tell(arrival.waiting, ShowAnswer{ShowAnswer::Outcome::not_shown, asked, where});
  next_ask();
}

void RemoteShell::bring_back_leaving() {
  if (!leaving_) {
    state_ = WindowState::none;
    return;
  }
  Leaving leaving = std::move(*leaving_);
  leaving_.reset();
  {
    std::lock_guard lock(link_mutex_);
    window_ = leaving.window;
    link_ = std::move(leaving.link);
    std::lock_guard mirror(mirror_mutex_);
    place_ = leaving.place;
    visible_ = leaving.visible;
    tray_ = leaving.tray;
  }
  let_window_process_go_ = std::move(leaving.let_go);
  state_ = WindowState::up;
  // The pings it missed while it was kept are not its silence.
  pings_answered_ = pings_sent_;
  // Its page missed what went to the other one's: it loads again, and takes the work over as a
  // reloaded page does.
  (void)send_to(leaving.window, Json{{window_keys::op, window_ops::reload}});
  const std::uint64_t window = leaving.window;
  after(deadlines_.ping_every, [this, window] { ping(window); });
}

void RemoteShell::say_no_window(const std::string& line) {
  if (line == said_no_window_) return;
  said_no_window_ = line;
  std::cerr << line << '\n';
}

void RemoteShell::tried_failed() {
  Tried tried = std::move(*tried_);
  tried_.reset();
  end_window(std::move(tried.let_go), std::move(tried.link), std::chrono::seconds(0));
  const bool window_stays = state_ != WindowState::none;
  const std::string asked = screen_name(tried.display);
  const std::string where = window_stays ? screen_name(display_) : std::string();
  std::cerr << "Окно лаунчера не удалось показать на экране " << asked
            << (window_stays ? ": оно остаётся на экране " + where : std::string()) << ".\n";
  tell(tried.waiting, ShowAnswer{ShowAnswer::Outcome::not_shown, asked, where});
  if (exiting_) return;
  if (const auto loss = std::exchange(loss_waits_, std::nullopt)) {
    // The window before was lost meanwhile: windows come where one was last shown.
    go_on_after(*loss);
  } else if (state_ == WindowState::none && retrying_) {
    try_again_later();
  }
  next_ask();
}

void RemoteShell::let_tried_go() {
  if (!tried_) return;
  Tried tried = std::move(*tried_);
  tried_.reset();
  end_window(std::move(tried.let_go), std::move(tried.link), std::chrono::seconds(0));
  tell(tried.waiting, ShowAnswer{ShowAnswer::Outcome::not_shown, screen_name(tried.display),
                                 state_ == WindowState::none ? std::string() : screen_name(display_)});
}

void RemoteShell::try_box(DisplayEnv display, ShowAnswered answered) {
  const std::uint64_t box = ++boxes_;
  box_tried_ = BoxTry{box, display, {}, {}};
  box_tried_->waiting.push_back(std::move(answered));
  box_tried_->thread = box_thread(box, std::move(display), nullptr);
}

void RemoteShell::tried_box_came_up() {
  BoxTry tried = std::move(*box_tried_);
  box_tried_.reset();
  end_box();
  box_ = tried.box;
  asking_ = std::move(tried.thread);
  box_display_ = std::move(tried.display);
  box_shown_ = true;
  const ShowAnswer there{ShowAnswer::Outcome::box, {}, screen_name(box_display_)};
  tell(box_waiting_, there);
  tell(tried.waiting, there);
}

}  // namespace kavesk
