/*
 * Checks path cleaning, joining and containment against tables of literal strings; no test creates
 * a file or directory.
 */
#include "common/sutils/path.h"

#include <gtest/gtest.h>

namespace tvl::sutils {
namespace {

TEST(PathTest, CleanPathLikeTheFileSystem) {
  // A ".." may lead a relative result but stops at the root: "a/../.." gives "..", while "/../a"
  // gives "/a".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {"/", "/"},         {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},    {"a/../..", ".."},  {"a/b/..", "a"},     {"./", "."},
      {"/a/b/../../..", "/"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(PathTest, JoinPathDropsEmptyParts) {
  EXPECT_EQ(JoinPath({"/home", "alice", "", "main"}), "/home/alice/main");
  // The empty first part adds no leading slash, so the result stays relative.
  EXPECT_EQ(JoinPath({"", "tank", "x/"}), "tank/x");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(PathTest, IsSubDirCleansBothSidesUnderRoot) {
  struct Case { const char* parent; const char* child; bool want; };
  // "/ab" starts with the text "/a" but is a sibling, so a bare prefix match would fail here.
  const Case cases[] = {
      {"/", "/anything/x", true}, {"/a", "/a/", true},   {"a", "/a/b", true},
      {"/a", "/ab", false},       {"/a/b", "/a", false}, {"/a/../b", "/b/c", true},
      {"", "/x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSubDir(c.parent, c.child), c.want) << c.parent << " " << c.child;
}

TEST(PathTest, HasSubDirLooksAtEveryOrderedPair) {
  EXPECT_FALSE(HasSubDir({}));
  EXPECT_FALSE(HasSubDir({"/a", "/b/c"}));
  // The parent comes second, so checking pairs only in list order would miss it.
  EXPECT_TRUE(HasSubDir({"/b/c", "/b"}));
  EXPECT_TRUE(HasSubDir({"/x", "/x"}));
}

}  // namespace
}  // namespace tvl::sutils
