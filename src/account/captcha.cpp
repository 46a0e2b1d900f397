#include "account/captcha.hpp"

namespace kavesk::account {

void close_captcha_windows(App& app) {
  for (const auto& label : app.shell.child_view_labels()) {
    if (label.starts_with("captcha-")) app.shell.close_child_view(label);
  }
}

}  // namespace kavesk::account
