/*
 * Adapts the captcha's view interface to the launcher's shell, so captcha views become child views
 * of the main window. Each call is handed to the matching Shell method.
 */
#pragma once
// The captcha's views are child views of the launcher's window.

#include "account/captcha.hpp"
#include "shell/shell.hpp"

namespace kavesk::commands {

class ShellCaptchaViews final : public account::CaptchaViews {
 public:
  explicit ShellCaptchaViews(Shell& shell) : shell_(shell) {}

  bool has_main_window() override { return shell_.has_main_window(); }
  Status show(const std::string& label, const account::Rect& rect, const std::string& address,
              Navigation on_navigation) override {
    // The account Rect is copied field by field into the shell's LogicalRect.
    return shell_.add_child_view(label, LogicalRect{rect.x, rect.y, rect.width, rect.height}, address,
                                 std::move(on_navigation));
  }
  void close(const std::string& label) override { shell_.close_child_view(label); }
  std::vector<std::string> labels() override { return shell_.child_view_labels(); }

 private:
  Shell& shell_;
};

}  // namespace kavesk::commands
