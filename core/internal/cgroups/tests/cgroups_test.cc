// The scope and its child groups through sd-bus against the stand-in systemd manager
// on a private bus (platform/sim/simsystemd-bus), each case in its own sandbox root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "core/internal/cgroups/cgroups.h"
#include "common/sutils/root.h"

namespace tvl::core::cgroups {
namespace {
namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Captures what the code writes to standard output while alive.
struct StdoutCapture {
  fs::path file;
  int saved = -1;
  explicit StdoutCapture(const fs::path& dir) : file(dir / "stdout.txt") {
    std::fflush(stdout);
    saved = ::dup(1);
    int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    ::dup2(fd, 1);
    ::close(fd);
  }
  std::string Take() {
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    saved = -1;
    return Read(file);
  }
  ~StdoutCapture() {
    if (saved >= 0) Take();
  }
};

class CgroupFixture : public ::testing::Test {
 protected:
  fs::path root;
  pid_t bus_pid = -1;
  std::optional<sutils::ScopedRoot> scoped_root;

  void SetUp() override {
    char t[] = "/tmp/corecg.XXXXXX";
    root = ::mkdtemp(t);
    scoped_root.emplace(root);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  void TearDown() override {
    if (bus_pid > 0) {
      ::kill(bus_pid, SIGTERM);
      int st;
      ::waitpid(bus_pid, &st, 0);
    }
    scoped_root.reset();
    fs::remove_all(root);
  }
  // Starts the stand-in manager and waits (at most 20 s) for its "ready" line.
  void StartBus() {
    const char* src = std::getenv("TARVELLE_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    std::string prog = std::string(src) + "/platform/sim/simsystemd-bus";
    const std::vector<std::string> env_s = sutils::ChildEnvironment();  // the test's root
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    bus_pid = ::fork();
    ASSERT_GE(bus_pid, 0);
    if (bus_pid == 0) {
      ::dup2(p[1], 1);
      ::execle(prog.c_str(), prog.c_str(), "run", nullptr, envp.data());
      ::_exit(127);
    }
    ::close(p[1]);
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd pf{p[0], POLLIN, 0};
      if (::poll(&pf, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(p[0]);
    ASSERT_TRUE(got.starts_with("ready unix:path=")) << "stand-in bus did not start: " << got;
  }
  fs::path Scope() { return root / "sys/fs/cgroup/system.slice" / ScopeName(); }
};

TEST_F(CgroupFixture, ScopeAndChildGroupsAsTheTableGivesThem) {
  StartBus();
  TVLCgroup cg;
  StdoutCapture out(root);
  cg.InitMainCgroup(::getpid());
  EXPECT_EQ(out.Take(), "");
  ASSERT_TRUE(cg.UnlimitedCPU);
  EXPECT_EQ(cg.UnlimitedCPU->path, Scope().string());
  EXPECT_EQ(Read(Scope() / "cgroup.procs"), std::to_string(::getpid()) + "\n");
  struct Want {
    const std::optional<CgroupHandle>* h;
    std::string name, max, weight;
  };
  const std::vector<Want> want = {{&cg.Limit25PercentCPU, "tvl-25", "25000 100000", "100"},
                                  {&cg.Limit50PercentCPU, "tvl-50", "50000 100000", "101"},
                                  {&cg.Limit75PercentCPU, "tvl-75", "75000 100000", "102"},
                                  {&cg.Limit100PercentCPU, "tvl-100", "100000 100000", "103"}};
  for (const auto& w : want) {
    ASSERT_TRUE(*w.h) << w.name;
    EXPECT_EQ((*w.h)->path, (Scope() / w.name).string());
    EXPECT_EQ(Read(Scope() / w.name / "cpu.max"), w.max);
    EXPECT_EQ(Read(Scope() / w.name / "cpu.weight"), w.weight);
    EXPECT_EQ(Read(Scope() / w.name / "cgroup.type"), "threaded");
  }
  // A second scope of the same name while this process lives is refused by the manager.
  TVLCgroup again;
  StdoutCapture out2(root);
  again.InitMainCgroup(::getpid());
  EXPECT_EQ(out2.Take(), "org.freedesktop.systemd1.UnitExists: Unit " + ScopeName() +
                             " was already loaded or has a fragment file.");
  EXPECT_FALSE(again.UnlimitedCPU);
}

// The unit's name follows the sandbox root: two roots side by side never ask for the
// same scope (a manager refuses the second, or worse, both cores land in one group);
// the appliance keeps "tvl.scope".
TEST(ScopeNameTest, OnePerSandboxRootAndTheAppliancesOwnWithoutOne) {
  std::string a, a_slash, b;
  {
    sutils::ScopedRoot r("/tmp/tvl-root-a");
    a = ScopeName();
  }
  {
    sutils::ScopedRoot r("/tmp/tvl-root-a/");
    a_slash = ScopeName();
  }
  {
    sutils::ScopedRoot r("/tmp/tvl-root-b");
    b = ScopeName();
  }
  {
    sutils::ScopedRoot none("");
    EXPECT_EQ(ScopeName(), "tvl.scope");
  }
  // "tvl-" and the first ten hex digits of SHA-1("/tmp/tvl-root-a"), as the root's
  // network namespace is named (printf %s /tmp/tvl-root-a | sha1sum).
  EXPECT_EQ(a, "tvl-56fe30d9e6.scope");
  EXPECT_EQ(a, a_slash);
  EXPECT_NE(a, b);
}

TEST_F(CgroupFixture, NoBusLeavesEveryHandleEmptyAndSaysWhy) {
  TVLCgroup cg;
  StdoutCapture out(root);
  cg.InitMainCgroup(::getpid());
  std::string said = out.Take();
  EXPECT_TRUE(said.starts_with("Failed to connect to bus: ")) << said;
  EXPECT_FALSE(said.ends_with("\n"));
  for (auto* h : {&cg.UnlimitedCPU, &cg.Limit25PercentCPU, &cg.Limit50PercentCPU, &cg.Limit75PercentCPU,
                  &cg.Limit100PercentCPU})
    EXPECT_FALSE(*h);
  EXPECT_FALSE(fs::exists(root / "sys/fs/cgroup"));
}

TEST_F(CgroupFixture, AGroupThatCannotBeMadeStopsTheRestQuietly) {
  StartBus();
  TVLCgroup cg;
  ASSERT_TRUE(StartTransientScope(ScopeName(), kSliceName, static_cast<uint32_t>(::getpid())));
  cg.UnlimitedCPU = CgroupHandle{Scope().string()};
  // "tvl-50" is taken by a plain file, as a kernel refusal would leave it.
  std::ofstream(Scope() / "tvl-50") << "x";
  StdoutCapture out(root);
  cg.AddChildren();
  EXPECT_EQ(out.Take(), "");
  EXPECT_TRUE(cg.Limit25PercentCPU);
  EXPECT_FALSE(cg.Limit50PercentCPU);
  EXPECT_FALSE(cg.Limit75PercentCPU);
  EXPECT_FALSE(cg.Limit100PercentCPU);
  EXPECT_FALSE(fs::exists(Scope() / "tvl-75")) << "groups after the failing one were made";
  // A value that cannot be written takes its directory away again; names stay inside.
  fs::create_directories(Scope() / "tvl-x" / "cpu.max");
  EXPECT_FALSE(cg.AddChildCgroupByCPULimit("tvl-x", 1, 2, 3));
  EXPECT_FALSE(fs::exists(Scope() / "tvl-x"));
  EXPECT_FALSE(cg.AddChildCgroupByCPULimit("../escape", 1, 2, 3));
}

}  // namespace
}  // namespace tvl::core::cgroups
