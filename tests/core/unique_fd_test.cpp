/*
 * Checks that UniqueFd owns a POSIX descriptor. A move passes ownership on and leaves the source
 * empty, release hands the descriptor back open, and reset and move-assignment close the
 * descriptor they replace. close reports the system's error code. Descriptors come from opening
 * /dev/null, and whether they are still open is tested with fcntl.
 */
#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kavesk {
namespace {

// F_GETFD fails with -1 on a number that is not an open descriptor, so closing can be seen without
// touching any data.
bool open_descriptor(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

int fresh_descriptor() {
  // O_CLOEXEC keeps these descriptors from passing into processes started during the test run.
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(UniqueFd, ClosesWhatItOwnsOnceAndOnlyThat) {
  const int fd = fresh_descriptor();
  ASSERT_GE(fd, 0);
  {
    UniqueFd owner(fd);
    UniqueFd moved(std::move(owner));
    EXPECT_FALSE(owner);
    EXPECT_EQ(moved.get(), fd);
    UniqueFd assigned;
    assigned = std::move(moved);
    // After two moves the descriptor is still open: neither the moved-from owner nor the
    // assignment closed it.
    EXPECT_TRUE(open_descriptor(fd));
  }
  // Only the last owner closes it, when it leaves scope.
  EXPECT_FALSE(open_descriptor(fd));
}

TEST(UniqueFd, ReleasedDescriptorStaysOpen) {
  int fd = -1;
  {
    UniqueFd owner(fresh_descriptor());
    fd = owner.release();
  }
  EXPECT_TRUE(open_descriptor(fd));
  ::close(fd);
}

TEST(UniqueFd, ResetClosesTheOldOneAndAssignmentClosesTheTarget) {
  const int first = fresh_descriptor();
  const int second = fresh_descriptor();
  UniqueFd owner(first);
  owner.reset(second);
  EXPECT_FALSE(open_descriptor(first));
  UniqueFd other(fresh_descriptor());
  const int third = other.get();
  other = std::move(owner);
  EXPECT_FALSE(open_descriptor(third));
  EXPECT_EQ(other.get(), second);
}

TEST(UniqueFd, CloseReportsTheSystemsError) {
  UniqueFd owner(fresh_descriptor());
  EXPECT_FALSE(owner.close());
  EXPECT_FALSE(owner.valid());
  EXPECT_FALSE(owner.close());  // nothing held: nothing to fail
  UniqueFd stale(1 << 20);      // a number no descriptor has
  const auto error = stale.close();
  EXPECT_EQ(error.value(), EBADF);
}

}  // namespace
}  // namespace kavesk
