#include "core/paths.hpp"

#include <gtest/gtest.h>

namespace kavesk {
namespace {

TEST(SamePath, IgnoresRepeatedSeparatorsDotsAndTrailingSeparators) {
  EXPECT_TRUE(same_path("/games/rdr2", "/games//rdr2/"));
  EXPECT_TRUE(same_path("/games/./rdr2", "/games/rdr2"));
  EXPECT_FALSE(same_path("/games/RDR2", "/games/rdr2"));  // case matters on this file system
  EXPECT_FALSE(same_path("/games/rdr2/..", "/games"));    // ".." is a real component
  EXPECT_FALSE(same_path("games/rdr2", "/games/rdr2"));
}

TEST(NormalizePath, DropsTrailingSeparatorsButKeepsTheRoot) {
  EXPECT_EQ(normalize_path("/games/rdr2//"), "/games/rdr2");
  EXPECT_EQ(normalize_path("/"), "/");
}

}  // namespace
}  // namespace kavesk
