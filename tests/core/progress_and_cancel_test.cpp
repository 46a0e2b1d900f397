/*
 * Tests the progress and cancellation helpers. PercentReporter turns done counts against a total
 * into whole-percent callbacks, sent only when the percent changes. CancelScope joins outside stop
 * tokens with a cancel of its own. CancelSlot admits one operation at a time, and the slot is
 * freed when the last owner of its claim lets go. RenewableCancel hands out a fresh token on each
 * renew, and failure_from maps a lower failure either to a cancel or to a caller-built text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/progress.hpp"

namespace kavesk {
namespace {

struct PercentCase {
  const char* name;
  // The percent already on screen, if any; the cases show that a first report equal to it is not
  // sent.
  std::optional<std::uint8_t> shown;
  std::uint64_t total;
  std::vector<std::uint64_t> done;
  std::vector<int> sent;
};

class PercentReporterTable : public testing::TestWithParam<PercentCase> {};

TEST_P(PercentReporterTable, SendsWholePercentsOnlyWhenTheyChange) {
  const auto& c = GetParam();
  std::vector<int> sent;
  PercentReporter reporter([&](std::uint8_t p) { sent.push_back(p); }, c.shown);
  reporter.set_total(c.total);
  for (auto done : c.done) reporter.report(done);
  EXPECT_EQ(sent, c.sent);
}

constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();

// With total 200, done 0 to 4 floors to 0, 0, 1, 1 and 2 percent, so only 0, 1 and 2 go out. With
// total 10, done 11 is capped at 100 and the later 50 stays at 100, so nothing more is sent. MAX/2
// is just under half of MAX, so it floors to 49. These huge values require the percent to be
// worked out without multiplying done by 100 in 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, PercentReporterTable,
    testing::Values(
        PercentCase{"FirstReportGoesOutEvenAtZero", std::nullopt, 200, {0, 1, 2, 3, 4}, {0, 1, 2}},
        PercentCase{"ZeroAlreadyShownIsNotSentAgain", 0, 200, {0, 1, 2}, {1}},
        PercentCase{"UnknownTotalSendsNothing", std::nullopt, 0, {0, 10, 1000}, {}},
        PercentCase{"PastTheTotalIsAHundred", std::nullopt, 10, {5, 11, 50}, {50, 100}},
        PercentCase{"HugeSizesDoNotOverflow", std::nullopt, MAX, {MAX / 2, MAX - 1, MAX}, {49, 99, 100}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PercentReporter, ResetMakesTheNextReportGoOutAgain) {
  std::vector<int> sent;
  PercentReporter reporter([&](std::uint8_t p) { sent.push_back(p); });
  reporter.set_total(100);
  reporter.report(40);
  // reset forgets the last sent percent, so the same 40 goes out again.
  reporter.reset();
  reporter.report(40);
  // send takes a raw percent, and 250 comes out clamped to 100.
  reporter.send(250);
  EXPECT_EQ(sent, (std::vector<int>{40, 40, 100}));
}

TEST(CancelScope, FiresWhenAnyJoinedTokenFiresOrOnItsOwnCancel) {
  std::stop_source shutdown, player;
  // Firing any one joined source shows through the scope, but the scope never signals back into
  // the sources.
  CancelScope scope{shutdown.get_token(), player.get_token()};
  EXPECT_FALSE(scope.cancelled());
  player.request_stop();
  EXPECT_TRUE(scope.cancelled());
  EXPECT_TRUE(scope.token().stop_requested());
  EXPECT_FALSE(shutdown.stop_requested()) << "a scope never cancels what it was joined to";

  // A default stop_token can never fire, so this scope ends only through its own cancel.
  CancelScope own{std::stop_token{}};
  EXPECT_FALSE(own.cancelled());
  own.cancel();
  EXPECT_TRUE(own.cancelled());
}

TEST(CancelScope, JoinedToAFiredTokenStartsCancelledAndWakesAWait) {
  std::stop_source fired;
  fired.request_stop();
  CancelScope scope{fired.get_token()};
  EXPECT_TRUE(scope.cancelled());
  // The scope was already cancelled when it was built, so the hour-long sleep returns false at
  // once.
  EXPECT_FALSE(sleep_for(std::chrono::hours(1), scope.token()));
}

TEST(CancelSlot, HoldsOneOperationAtATimeAndCancelsOnlyARunningOne) {
  CancelSlot slot;
  EXPECT_FALSE(slot.cancel()) << "nothing runs";
  EXPECT_FALSE(slot.token().stop_possible()) << "the token of no operation never fires";

  auto first = slot.claim();
  ASSERT_TRUE(first);
  EXPECT_TRUE(slot.running());
  EXPECT_FALSE(slot.claim()) << "a second operation is refused";
  EXPECT_TRUE(slot.cancel());
  EXPECT_TRUE(first->cancelled());
  EXPECT_TRUE(slot.cancelled());

  // The slot empties, yet first itself stays usable and still reports the cancel.
  first.release();
  EXPECT_FALSE(slot.running());
  EXPECT_FALSE(slot.cancelled());
  EXPECT_TRUE(first->cancelled()) << "releasing never undoes a cancel the operation saw";
}

TEST(CancelSlot, TheSlotIsFreeAgainHoweverTheOperationEnds) {
  CancelSlot slot;
  const auto operation = [&slot](bool throws) {
    // The claim lives in a local, so its destruction frees the slot on both the return and the
    // throw.
    const auto claim = slot.claim();
    if (!claim) return false;
    if (throws) throw std::runtime_error("the operation failed half way");
    return true;
  };
  EXPECT_TRUE(operation(false));
  EXPECT_FALSE(slot.running()) << "a return";
  EXPECT_THROW(operation(true), std::runtime_error);
  EXPECT_FALSE(slot.running()) << "an exception";
  EXPECT_TRUE(operation(false)) << "the next start is not refused";

  auto moved = slot.claim();
  {
    // Moving hands the claim to owner; moved no longer holds the slot, so it frees when owner
    // leaves the block.
    const auto owner = std::move(moved);
    EXPECT_TRUE(slot.running());
    EXPECT_FALSE(slot.claim()) << "a refused start leaves the running one be";
    EXPECT_TRUE(slot.running());
  }
  EXPECT_FALSE(slot.running()) << "the claim's last owner empties the slot";
}

TEST(CancelSlot, AStartRefusedUnderTheLockLeavesTheSlotEmpty) {
  CancelSlot slot;
  int asked = 0;
  // The predicate runs under the slot's lock, and false refuses the start; the comma expression
  // counts the call, then yields the answer.
  EXPECT_FALSE(slot.claim([&] { return ++asked, false; }));
  EXPECT_FALSE(slot.running());
  const auto held = slot.claim([&] { return ++asked, true; });
  ASSERT_TRUE(held);
  EXPECT_FALSE(slot.claim([&] { return ++asked, true; }));
  // Only the first two predicates run; the third claim is refused before its predicate is asked,
  // because the slot is held.
  EXPECT_EQ(asked, 2) << "a held slot refuses before asking";
}

TEST(RenewableCancel, RenewDropsAnEarlierCancel) {
  RenewableCancel slot;
  const auto old = slot.renew();
  slot.cancel();
  EXPECT_TRUE(old.stop_requested());
  // renew replaces the fired token, so the slot no longer reports a cancel and only the new token
  // answers later cancels.
  const auto fresh = slot.renew();
  EXPECT_FALSE(slot.cancelled());
  EXPECT_FALSE(fresh.stop_requested());
  slot.cancel();
  EXPECT_TRUE(fresh.stop_requested());
}

struct LowerFailure {
  bool cancel = false;
  std::string text;
};
// Marks which LowerFailure values count as cancels; the test expects failure_from to keep those as
// cancels.
bool is_cancel(const LowerFailure& failure) {
  return failure.cancel;
}

TEST(FailureFrom, ACancelStaysACancelAndAnythingElseBecomesTheCallersText) {
  const auto text = [](const LowerFailure& failure) { return "download: " + failure.text; };
  EXPECT_TRUE(is_cancelled(failure_from(LowerFailure{true, "aborted"}, text).error()));
  // A failure that is not a cancel comes back as the string from the caller's function, here
  // prefixed with "download: ".
  EXPECT_EQ(std::get<std::string>(failure_from(LowerFailure{false, "reset"}, text).error()),
            "download: reset");
}

}  // namespace
}  // namespace kavesk
