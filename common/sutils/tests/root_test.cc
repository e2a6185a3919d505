#include "common/sutils/root.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tvl::sutils {
namespace {

struct RootCase {
  const char* root;  // nullptr: unset
  const char* in;
  const char* want;
};

TEST(RootPathTest, PrefixesAbsolutePathsWithTheSandboxRoot) {
  const RootCase cases[] = {
      {nullptr, "/tarvelle/app/tarvelle.env", "/tarvelle/app/tarvelle.env"},
      {"/tmp/r", "/tarvelle/app/tarvelle.env", "/tmp/r/tarvelle/app/tarvelle.env"},
      {"/tmp/r/", "/oem/board-config", "/tmp/r/oem/board-config"},
      {"/tmp/r", "relative/x", "relative/x"},
      {"", "/a", "/a"},
  };
  for (const auto& c : cases) {
    if (c.root) setenv("TARVELLE_ROOT", c.root, 1); else unsetenv("TARVELLE_ROOT");
    EXPECT_EQ(RootPath(c.in), c.want) << (c.root ? c.root : "(unset)") << " " << c.in;
  }
  unsetenv("TARVELLE_ROOT");
}

TEST(RootPathTest, ApplianceRelativeStripsOnlyAWholeRootPrefix) {
  setenv("TARVELLE_ROOT", "/tmp/r", 1);
  EXPECT_EQ(ApplianceRelative("/tmp/r/a/b"), "/a/b");
  EXPECT_EQ(ApplianceRelative("/tmp/r"), "/");
  EXPECT_EQ(ApplianceRelative("/tmp/rx/a"), "/tmp/rx/a");
  EXPECT_EQ(ApplianceRelative("/other"), "/other");
  unsetenv("TARVELLE_ROOT");
}

}  // namespace
}  // namespace tvl::sutils
