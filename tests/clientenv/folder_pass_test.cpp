// One pass over the client folder: each folder judged once, only the way down held open, and a folder
// the pass comes back to used only when it is the very folder that was judged.

#include <gtest/gtest.h>

#include <string>

#include "clientenv/client_dir.hpp"
#include "clientenv/folders.hpp"
#include "core/files.hpp"
#include "support/descriptor_limit.hpp"
#include "support/temp_dir.hpp"

namespace kavesk::clientenv {
namespace {

using test::TempDir;
using test::write_file;

std::string content_of(const std::optional<UniqueFd>& file) {
  if (!file) return "none";
  return read_whole_file(file->get()).value_or("unreadable");
}

class FolderPassTest : public testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "client" / "a" / "in" / "x.txt", "a's");
    write_file(dir / "client" / "b" / "y.txt", "b's");
    auto opened = open_folder(dir / "client");
    ASSERT_TRUE(opened);
    client = std::move(*opened);
  }

  TempDir dir;
  UniqueFd client;
};

TEST_F(FolderPassTest, AFolderLeftAndComeBackToIsTheOneJudged) {
  FolderPass pass(client.get());
  EXPECT_EQ(content_of(pass.file("a/in/x.txt")), "a's");
  EXPECT_EQ(content_of(pass.file("b/y.txt")), "b's");
  EXPECT_EQ(content_of(pass.file("a/in/x.txt")), "a's");
}

// The player's folder is put aside while the pass is elsewhere and another folder, with a file of the
// same name, takes its name: the pass finds nothing there and refuses the folder, as judged.
TEST_F(FolderPassTest, AFolderSwappedWhileThePassWasElsewhereIsRefused) {
  FolderPass pass(client.get());
  EXPECT_EQ(content_of(pass.file("a/in/x.txt")), "a's");
  EXPECT_EQ(content_of(pass.file("b/y.txt")), "b's");
  fs::rename(dir / "client" / "a", dir / "aside");
  write_file(dir / "client" / "a" / "in" / "x.txt", "swapped");

  EXPECT_EQ(content_of(pass.file("a/in/x.txt")), "none");
  const auto folder = pass.folder("a/in", true);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), NOT_THE_PLAYERS_FOLDER);
  EXPECT_EQ(content_of(pass.file("b/y.txt")), "b's");
}

// Thousands of folders side by side, under a soft limit far below their count.
TEST_F(FolderPassTest, HoldsOnlyTheWayDownWhateverTheNumberOfFolders) {
  constexpr int FOLDERS = 600;
  for (int i = 0; i < FOLDERS; ++i) write_file(dir / "client" / "many" / std::to_string(i) / "f", "f");
  const test::DescriptorLimit limit(256);
  ASSERT_TRUE(limit.lowered());
  FolderPass pass(client.get());
  int found = 0;
  for (int i = 0; i < FOLDERS; ++i) found += pass.file(fs::path("many") / std::to_string(i) / "f") ? 1 : 0;
  for (int i = 0; i < FOLDERS; ++i) {
    const auto made = pass.folder(fs::path("many") / std::to_string(i) / "new", true);
    found += made && *made ? 1 : 0;
  }
  EXPECT_EQ(found, 2 * FOLDERS);
}

}  // namespace
}  // namespace kavesk::clientenv
