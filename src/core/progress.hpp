#pragma once
// PercentReporter: the one way a job's progress reaches the page. It sends whole percents, and only
// when the percent changed, so a fast loop costs one event per step the player can see.

#include <cstdint>
#include <functional>
#include <optional>

namespace kavesk {

using PercentSink = std::function<void(std::uint8_t percent)>;

class PercentReporter {
 public:
  // `shown` is the percent the page shows already; none makes the first report go out whatever it is.
  explicit PercentReporter(PercentSink sink, std::optional<std::uint8_t> shown = std::nullopt)
      : sink_(std::move(sink)), shown_(shown) {}

  // What the next reports count against; zero means not known yet, and reports send nothing.
  void set_total(std::uint64_t total) { total_ = total; }
  std::uint64_t total() const { return total_; }

  // The whole percent of done over the total, capped at 100.
  void report(std::uint64_t done) {
    if (total_ == 0) return;
    __extension__ using Wide = unsigned __int128;
    send(static_cast<std::uint8_t>(done >= total_ ? 100 : static_cast<Wide>(done) * 100 / total_));
  }

  // A percent the caller worked out itself (capped at 100).
  void send(std::uint8_t percent) {
    if (percent > 100) percent = 100;
    if (shown_ == percent) return;
    shown_ = percent;
    if (sink_) sink_(percent);
  }

  // Starts over, as after a restart of the job: the page is taken to show `shown`.
  void reset(std::optional<std::uint8_t> shown = std::nullopt) { shown_ = shown; }

 private:
  PercentSink sink_;
  std::uint64_t total_ = 0;
  std::optional<std::uint8_t> shown_;
};

}  // namespace kavesk
