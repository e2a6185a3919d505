/*
 * Checks file reading and writing, directory creation and whitespace trimming. The file tests work
 * on the real file system, each in a fresh folder that the fixture makes and removes, while the
 * trimming tests need no disk.
 */
#include "common/sutils/fileio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace tvl::sutils {
namespace {

namespace fs = std::filesystem;

class FileIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fileioXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(FileIOTest, ReadFailsForMissingFilesAndDirectories) {
  EXPECT_FALSE(ReadFile(dir_ + "/none").has_value());
  auto d = ReadFile(dir_);
  ASSERT_FALSE(d.has_value());
  // The error text has to name the path that could not be read.
  EXPECT_NE(d.error().Text().find(dir_), std::string::npos);
}

TEST_F(FileIOTest, AtomicWriteReplacesWholeFileWithExactModeAndLeavesNoTemp) {
  std::string p = dir_ + "/f";
  // The longer old text and the different mode make leftover bytes or a kept mode visible after
  // the replacement.
  ASSERT_TRUE(WriteFile(p, "old content that is longer", 0644).has_value());
  ASSERT_TRUE(WriteFileAtomic(p, "new", 0600).has_value());
  EXPECT_EQ(*ReadFile(p), "new");
  struct stat st{};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder should hold just f; a temporary file left behind would make the count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/missing/f", "x", 0600).has_value());
}

TEST_F(FileIOTest, MkdirAllMakesParentsAndRefusesAFileInTheWay) {
  ASSERT_TRUE(MkdirAll(dir_ + "/a/b/c", 0755).has_value());
  EXPECT_TRUE(fs::is_directory(dir_ + "/a/b/c"));
  // A folder that already exists counts as success.
  EXPECT_TRUE(MkdirAll(dir_ + "/a/b", 0755).has_value());
  ASSERT_TRUE(WriteFile(dir_ + "/file", "", 0644).has_value());
  EXPECT_FALSE(MkdirAll(dir_ + "/file", 0755).has_value());
  EXPECT_FALSE(MkdirAll(dir_ + "/file/x", 0755).has_value());
}

TEST(TrimSpaceTest, Trims) {
  EXPECT_EQ(TrimSpace("  3 \n"), "3");
  EXPECT_EQ(TrimSpace(" \t\n"), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
}

TEST(TrimSpaceTest, SetsAndTheRightEnd) {
  // Trimming stops at the first character outside the set: with only space and tab in it, the
  // closing \r\n shields the blanks before it.
  struct Case {
    std::string_view in, set, both, right;
  } cases[] = {
      {"\v\f x \r\n", kWhiteSpace, "x", "\v\f x"},
      {" \tvalue\t \r\n", " \t", "value\t \r\n", " \tvalue\t \r\n"},
      {"\r\n", " \t", "\r\n", "\r\n"},
      {"", kWhiteSpace, "", ""},
      {"   ", kWhiteSpace, "", ""},
      {"a", kWhiteSpace, "a", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in, c.set), c.both) << c.in;
    EXPECT_EQ(TrimRight(c.in, c.set), c.right) << c.in;
  }
  const std::string owner = "  ann ";
  // The result points two bytes into owner, so the text passed in must outlive the view.
  EXPECT_EQ(TrimSpace(owner).data(), owner.data() + 2) << "a view into the text, no copy";
}

}  // namespace
}  // namespace tvl::sutils
