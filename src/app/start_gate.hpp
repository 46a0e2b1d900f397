#pragma once
// Work that must not run before start-up has finished (the page's calls, the setup hook) waits here
// and runs, in the order it came, once start-up opens the gate. Main thread only.

#include <functional>
#include <vector>

namespace kavesk {

class StartGate {
 public:
  void run_or_hold(std::function<void()> work) {
    if (open_) {
      work();
    } else {
      held_.push_back(std::move(work));
    }
  }

  void open() {
    open_ = true;
    auto held = std::move(held_);
    held_.clear();
    for (auto& work : held) work();
  }

 private:
  bool open_ = false;
  std::vector<std::function<void()>> held_;
};

}  // namespace kavesk
