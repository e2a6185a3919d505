/*
 * Runs the removal of home directories inside a temporary root, with a fixed answer to whether
 * storage pools exist. The fixture builds real directories, a plain file and symbolic links to a
 * folder outside home, so the tests can tell what was deleted, what was counted and whether a link
 * was followed.
 */
#include "os/internal/application/home_dirs.h"
#include "common/sutils/root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace tvl::application {
namespace {

namespace fs = std::filesystem;

class HomeDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a modifiable array.
    char tmpl[] = "/tmp/tvl-home-XXXXXX";
    root_ = mkdtemp(tmpl);
    scoped_root_.emplace(root_);
    fs::create_directories(root_ + "/home/old/deep/er");
    std::ofstream(root_ + "/home/old/deep/er/f") << "x";
    fs::create_directories(root_ + "/home/alice-dataset");
    std::ofstream(root_ + "/home/alice-dataset/photo.jpg") << "family";
    std::ofstream(root_ + "/home/loose-file") << "kept: not a directory";
    fs::create_directories(root_ + "/outside");
    std::ofstream(root_ + "/outside/precious") << "keep";
    // One link lies inside a directory that gets deleted, the other directly under home; following
    // either would destroy the file in outside.
    fs::create_symlink(root_ + "/outside", root_ + "/home/old/link-out");
    fs::create_symlink(root_ + "/outside", root_ + "/home/link-dir");
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
  std::optional<::tvl::sutils::ScopedRoot> scoped_root_;
};

TEST_F(HomeDirsTest, WhilePoolsExistNothingUnderHomeIsTouched) {
  struct Case {
    const char* name;
    PoolProbe probe;
  } cases[] = {
      {"a pool exists", [] { return true; }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemoveHomeDirs(c.probe), 0) << c.name;
    EXPECT_TRUE(fs::exists(root_ + "/home/alice-dataset/photo.jpg")) << c.name;
    EXPECT_TRUE(fs::exists(root_ + "/home/old/deep/er/f")) << c.name;
  }
}

TEST_F(HomeDirsTest, WithoutPoolsDirectoriesGoButLinksAreNotFollowed) {
  // The count covers old and alice-dataset. The loose file and the link to a directory are neither
  // removed nor counted.
  EXPECT_EQ(RemoveHomeDirs([] { return false; }), 2);
  EXPECT_FALSE(fs::exists(root_ + "/home/old"));
  EXPECT_FALSE(fs::exists(root_ + "/home/alice-dataset"));
  EXPECT_TRUE(fs::exists(root_ + "/home/loose-file"));
  EXPECT_TRUE(fs::is_symlink(root_ + "/home/link-dir"));
  EXPECT_TRUE(fs::exists(root_ + "/outside/precious"));
}

// Returns 0, the same value as when a pool exists, so callers cannot tell the two apart by it.
TEST_F(HomeDirsTest, NoHomeFolderIsNoError) {
  fs::remove_all(root_ + "/home");
  EXPECT_EQ(RemoveHomeDirs([] { return false; }), 0);
}

}  // namespace
}  // namespace tvl::application
