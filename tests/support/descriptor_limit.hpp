#pragma once
// A lower soft limit on open descriptors for the test process while the object lives, as a desktop
// session gives its programs (1024 on most): work that keeps a descriptor per folder it passes fails
// there with "Too many open files". The hard limit stays, so the limit the process had comes back.

#include <sys/resource.h>

#include <algorithm>

namespace kavesk::test {

class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    lowered_ = ::getrlimit(RLIMIT_NOFILE, &before_) == 0;
    if (!lowered_) return;
    rlimit lower = before_;
    lower.rlim_cur = std::min(soft, before_.rlim_cur);
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &lower) == 0;
  }
  ~DescriptorLimit() {
    if (lowered_) (void)::setrlimit(RLIMIT_NOFILE, &before_);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  // Whether the limit was lowered.
  bool lowered() const { return lowered_; }

 private:
  rlimit before_{};
  bool lowered_ = false;
};

}  // namespace kavesk::test
