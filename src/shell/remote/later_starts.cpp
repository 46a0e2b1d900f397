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
      // The player is at the other screen now: the question goes there.
      box_waiting_.push_back(std::move(answered));
      show_box(std::move(display), nullptr);
      return;
    }
    if (!same_screen(display, display_)) {
      try_display(std::move(display), std::move(answered));
      return;
    }
    // The screen the window is on, named again: whatever else of the session changed (its bus after a
    // new login) is for the windows to come, and a window tried elsewhere is no longer asked for.
    display_ = std::move(display);
    let_tried_go();
    if (const auto loss = std::exchange(loss_waits_, std::nullopt)) {
      // The window was lost while one was tried elsewhere: what follows its loss follows now.
      go_on_after(*loss);
      if (exiting_) return;
    }
    show_here(std::move(answered));
  });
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
  // Only the last start's screen is tried.
  let_tried_go();
  const std::string asked = screen_name(display);
  // The player asked for the window by starting the launcher there: it comes up on the screen.
  auto started = start_window_(WindowPlace::screen, display);
  if (!started) {
    std::cerr << "Не удалось запустить окно лаунчера на экране " << asked << ": " << started.error() << '\n';
    if (answered) answered(ShowAnswer{ShowAnswer::Outcome::not_shown, asked, screen_name(display_)});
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
  // Let go at once: the player is at the new screen, and the work it showed lives here.
  if (window_ != 0) {
    const std::uint64_t before = window_;
    if (auto taken = take_window(before)) {
      end_window(std::move(taken->let_go), std::move(taken->link), std::chrono::seconds(0));
      page_ended();
      drop_questions(before);
    }
  }
  if (state_ == WindowState::asking) {
    // A box was up meanwhile: the window it asked about is here.
    ++boxes_;
    if (asking_.joinable()) {
      asking_.request_stop();
      boxes_ended_.push_back(std::move(asking_));
    }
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
  display_ = std::move(tried.display);
  ++retry_schedule_;
  retry_pause_ = deadlines_.first_retry;
  const ShowAnswer shown{ShowAnswer::Outcome::shown, {}, screen_name(display_)};
  tell(tried.waiting, shown);
  tell(box_waiting_, shown);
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
    return;
  }
  if (state_ == WindowState::none && retrying_) try_again_later();
}

void RemoteShell::let_tried_go() {
  if (!tried_) return;
  Tried tried = std::move(*tried_);
  tried_.reset();
  end_window(std::move(tried.let_go), std::move(tried.link), std::chrono::seconds(0));
  tell(tried.waiting, ShowAnswer{ShowAnswer::Outcome::not_shown, screen_name(tried.display),
                                 state_ == WindowState::none ? std::string() : screen_name(display_)});
}

}  // namespace kavesk
