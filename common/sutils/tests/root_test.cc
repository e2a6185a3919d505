#include "common/sutils/root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "common/sutils/cmd.h"

namespace tvl::sutils {
namespace {

struct RootCase {
  std::optional<std::string> root;  // nullopt: no scoped root (the environment's: the test program's own)
  const char* in;
  const char* want;
};

TEST(RootPathTest, PrefixesAbsolutePathsWithTheSandboxRoot) {
  const RootCase cases[] = {
      {std::nullopt, "/tarvelle/app/tarvelle.env", "<own>/tarvelle/app/tarvelle.env"},
      {"/tmp/r", "/tarvelle/app/tarvelle.env", "/tmp/r/tarvelle/app/tarvelle.env"},
      {"/tmp/r/", "/oem/board-config", "/tmp/r/oem/board-config"},
      {"/tmp/r//", "/a", "/tmp/r/a"},
      {"/tmp/r", "relative/x", "relative/x"},
      {"/tmp/r", "", ""},
      {"", "/a", "/a"},
      {"/", "/a", "/a"},
  };
  // Every test program runs in a sandbox root of its own (the shared test main).
  const char* own = std::getenv("TARVELLE_ROOT");
  ASSERT_TRUE(own != nullptr && *own == '/') << "the test program has no sandbox root";
  for (const auto& c : cases) {
    std::optional<ScopedRoot> scope;
    if (c.root) scope.emplace(*c.root);
    std::string want = c.want;
    if (want.starts_with("<own>")) want = std::string(own) + want.substr(5);
    EXPECT_EQ(RootPath(c.in), want) << (c.root ? *c.root : "(none)") << " " << c.in;
  }
}

TEST(RootPathTest, ApplianceRelativeStripsOnlyAWholeRootPrefix) {
  ScopedRoot root("/tmp/r");
  EXPECT_EQ(ApplianceRelative("/tmp/r/a/b"), "/a/b");
  EXPECT_EQ(ApplianceRelative("/tmp/r"), "/");
  EXPECT_EQ(ApplianceRelative("/tmp/rx/a"), "/tmp/rx/a");
  EXPECT_EQ(ApplianceRelative("/other"), "/other");
}

TEST(ScopedRootTest, ScopesNestAndEachRestoresTheOneBefore) {
  const std::string outside = RootPrefix();
  {
    ScopedRoot a("/tmp/a");
    EXPECT_EQ(RootPrefix(), "/tmp/a");
    {
      ScopedRoot b("/tmp/b");
      EXPECT_EQ(RootPath("/x"), "/tmp/b/x");
      {
        ScopedRoot none("");
        EXPECT_EQ(RootPath("/x"), "/x");
      }
      EXPECT_EQ(RootPath("/x"), "/tmp/b/x");
    }
    EXPECT_EQ(RootPath("/x"), "/tmp/a/x");
  }
  EXPECT_EQ(RootPrefix(), outside);
}

// The scope is the process's, not the thread's: servers a test starts run their
// handlers on threads of their own. Readers in other threads see either root whole
// while the scopes change.
TEST(ScopedRootTest, EveryThreadSeesTheScopeAndReadsAreWhole) {
  ScopedRoot base("/tmp/base");
  std::string seen;
  std::thread([&] { seen = RootPath("/f"); }).join();
  EXPECT_EQ(seen, "/tmp/base/f");

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string p = RootPath("/f");
        if (p != "/tmp/base/f" && p != "/tmp/other-root/f") torn.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) ScopedRoot s("/tmp/other-root");
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

// The environment is read once: a later change of TARVELLE_ROOT does not move the
// root of a running process (only a ScopedRoot does).
TEST(ScopedRootTest, TheEnvironmentIsReadOnce) {
  const std::string before = RootPrefix();
  const char* was = std::getenv("TARVELLE_ROOT");
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  ASSERT_EQ(setenv("TARVELLE_ROOT", "/tmp/changed-later", 1), 0);
  EXPECT_EQ(RootPrefix(), before);
  EXPECT_EQ(RootPath("/a"), before + "/a");
  if (saved) setenv("TARVELLE_ROOT", saved->c_str(), 1);
  else unsetenv("TARVELLE_ROOT");
}

bool HasItem(const std::vector<std::string>& env, const std::string& item) {
  return std::find(env.begin(), env.end(), item) != env.end();
}

TEST(ScopedRootTest, ChildrenInheritTheScopedRoot) {
  ScopedRoot root("/tmp/child-root/");
  std::vector<std::string> env = ChildEnvironment();
  EXPECT_TRUE(HasItem(env, "TARVELLE_ROOT=/tmp/child-root"));
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& kv) { return kv.starts_with("TARVELLE_ROOT="); }), 1);

  // A program started the ordinary way sees it too.
  CmdOutput out = RunCmdWithRes(Cmd("/bin/sh", {"-c", "printf %s \"$TARVELLE_ROOT\""}));
  ASSERT_TRUE(out.ok()) << out.err;
  EXPECT_EQ(out.out, "/tmp/child-root");
  {
    ScopedRoot none("");
    std::vector<std::string> bare = ChildEnvironment();
    EXPECT_FALSE(std::any_of(bare.begin(), bare.end(), [](const std::string& kv) { return kv.starts_with("TARVELLE_ROOT="); }));
    CmdOutput o = RunCmdWithRes(Cmd("/bin/sh", {"-c", "printf %s \"${TARVELLE_ROOT-unset}\""}));
    EXPECT_EQ(o.out, "unset");
  }
  // An explicit environment is the caller's and stays as given.
  Command c = Cmd("/bin/sh", {"-c", "printf %s \"${TARVELLE_ROOT-unset}\""});
  c.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  EXPECT_EQ(RunCmdWithRes(c).out, "unset");
}

}  // namespace
}  // namespace tvl::sutils
