#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/files.hpp"
#include "support/temp_dir.hpp"

namespace kavesk {
namespace {

namespace fs = std::filesystem;

// A save that fails takes its temporary away, and only its own: when another writer's file has taken
// the name meanwhile (the own one renamed away, theirs renamed there), theirs stays.
TEST(SiblingFile, GoingAwayRemovesOnlyTheFileItMade) {
  test::TempDir dir;
  const auto folder = open_folder(dir.path());
  ASSERT_TRUE(folder);
  std::string own;
  {
    SiblingFile temp(folder->get(), "config.json.tmp-", 0600);
    ASSERT_FALSE(temp.error());
    own = temp.name();
  }
  EXPECT_FALSE(fs::exists(dir / own)) << "its own file, still at its name, goes";

  std::string taken;
  {
    SiblingFile temp(folder->get(), "config.json.tmp-", 0600);
    ASSERT_FALSE(temp.error());
    taken = temp.name();
    ASSERT_EQ(std::rename((dir / taken).c_str(), (dir / "moved").c_str()), 0);
    test::write_file(dir / "theirs", "their bytes");
    ASSERT_EQ(std::rename((dir / "theirs").c_str(), (dir / taken).c_str()), 0);
  }
  ASSERT_TRUE(fs::exists(dir / taken));
  EXPECT_EQ(test::read_file(dir / taken), "their bytes");
}

}  // namespace
}  // namespace kavesk
