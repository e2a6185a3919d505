/*
 * Starts real sleep processes with a chosen environment and working folder, then checks which of
 * them count as the sandbox's own. A process belongs if its TARVELLE_ROOT names the root or if it
 * works in or below that root. ScopedRoot sets the root that IsOwnProcess, OwnProcesses and
 * SignalOwnProcess go by, and an empty one stands for the appliance; ProcessesOfSandbox takes its
 * root as an argument instead.
 */
#include "common/sutils/own_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/sutils/root.h"
#include "common/sutils/testing/wait.h"

namespace tvl::sutils {
namespace {
namespace fs = std::filesystem;

// A `sleep` with exactly this environment, working in `dir`; killed and reaped at the end.
class Sleeper {
 public:
  Sleeper(const std::vector<std::string>& env, const std::string& dir) {
    // The environment array needs writable char pointers, which the const parameter cannot give,
    // hence a copy that lives until execve.
    std::vector<std::string> env_s = env;
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> envp;
      for (auto& e : env_s) envp.push_back(e.data());
      envp.push_back(nullptr);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      // The 30 second limit ends the child by itself should the test program die before the
      // destructor runs.
      char prog[] = "/bin/sleep", arg[] = "30";
      char* argv[] = {prog, arg, nullptr};
      ::execve(prog, argv, envp.data());
      ::_exit(127);
    }
    // Running its program (its environment is the program's from then on).
    (void)testing::WaitUntil([&] {
      char buf[64] = {};
      // Between fork and execve this link still names the test program, and the child still shows
      // the test's environment, so checking earlier could judge the wrong one.
      const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
      // readlink writes no terminating NUL, so the text is built from the returned length.
      ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
      return n > 0 && std::string(buf, static_cast<size_t>(n)).ends_with("sleep");
    });
  }
  ~Sleeper() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process the caller may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class OwnProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/tvl-own-XXXXXX";
    base_ = ::mkdtemp(t);
    root_ = base_ + "/r";
    fs::create_directories(root_ + "/work");
    // A sibling whose path starts with the root's text; it catches a plain prefix comparison that
    // ignores the path separator.
    fs::create_directories(base_ + "/r-x");
  }
  void TearDown() override { fs::remove_all(base_); }
  std::string base_, root_;
};

TEST_F(OwnProcessesTest, AProcessIsOwnByTheRootInItsEnvironmentOrItsFolderUnderTheRoot) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string dir;  // relative to base_ ("/" for the machine's root)
    bool own;
  } cases[] = {
      {"names the root", {"TARVELLE_ROOT=<root>"}, "/", true},
      {"names the root with a slash", {"TARVELLE_ROOT=<root>/"}, "/", true},
      {"works below the root", {}, "<root>/work", true},
      {"works in the root", {"TARVELLE_ROOT=/tmp/elsewhere"}, "<root>", true},
      {"names another root", {"TARVELLE_ROOT=/tmp/elsewhere"}, "/", false},
      {"names a root that only begins like this one", {"TARVELLE_ROOT=<root>-x"}, "/", false},
      {"works in a folder that only begins like the root", {}, "<root>-x", false},
      {"names no root, works elsewhere", {"PATH=/bin"}, "/", false},
  };
  // The root is known only at run time, so the table holds a placeholder of 6 characters: <root>-x
  // becomes base_ + "/r-x".
  auto fill = [&](std::string s) {
    if (auto at = s.find("<root>"); at != std::string::npos) s.replace(at, 6, root_);
    return s;
  };
  ScopedRoot scope(root_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> env;
    for (const auto& e : c.env) env.push_back(fill(e));
    Sleeper p(env, fill(c.dir));
    ASSERT_GT(p.pid(), 0);
    EXPECT_EQ(IsOwnProcess(p.pid()), c.own);
    const auto listed = OwnProcesses([&](const ProcessInfo& i) { return i.pid == p.pid(); });
    EXPECT_EQ(listed.size(), c.own ? 1u : 0u);
    // Signal 0 delivers nothing, so this tests the permission rule and leaves the sleeper running.
    auto sent = SignalOwnProcess(p.pid(), 0);
    EXPECT_EQ(sent.has_value(), c.own);
    if (!c.own) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().msg, "process " + std::to_string(p.pid()) + " is not of this sandbox");
    }
  }
}

TEST_F(OwnProcessesTest, OnTheApplianceEveryProcessIsOwnButTheCallerAndItsAncestors) {
  ScopedRoot none("");
  // It names a foreign root, which would rule it out inside a sandbox but does not matter here.
  Sleeper p({"TARVELLE_ROOT=/tmp/elsewhere"}, "/");
  EXPECT_TRUE(IsOwnProcess(p.pid()));
  const auto all = OwnProcesses([](const ProcessInfo& i) { return i.comm == "sleep"; });
  EXPECT_NE(std::find(all.begin(), all.end(), p.pid()), all.end());
  const auto self = OwnProcesses([](const ProcessInfo& i) { return i.pid == ::getpid() || i.pid == ::getppid(); });
  EXPECT_TRUE(self.empty()) << "the caller or its parent was listed";
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}

// A test's clean-up names the root it made, whatever root the test program itself has.
TEST_F(OwnProcessesTest, ARootNamedByTheCallerHasTheSameRuleAndNoRootHasNothing) {
  // The slash at the end, here and in the call below, must not affect the match.
  Sleeper in_env({"TARVELLE_ROOT=" + root_ + "/"}, "/");
  Sleeper in_folder({}, root_ + "/work");
  Sleeper stranger({"TARVELLE_ROOT=" + root_ + "-x"}, base_ + "/r-x");
  auto of_root = ProcessesOfSandbox(root_ + "/");
  // Process ids can wrap around, so start order does not guarantee the ascending order of the
  // result.
  std::vector<pid_t> want{in_env.pid(), in_folder.pid()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(of_root, want);
  EXPECT_EQ(ProcessesOfSandbox(root_, [&](const ProcessInfo& i) { return i.pid == in_folder.pid(); }),
            std::vector<pid_t>{in_folder.pid()});
  // Here an empty root or / selects nothing, unlike the empty ScopedRoot, so a clean-up with no
  // root cannot reach the whole machine.
  EXPECT_TRUE(ProcessesOfSandbox("").empty());
  EXPECT_TRUE(ProcessesOfSandbox("/").empty());
}

TEST_F(OwnProcessesTest, AProcessThatHasGoneIsNobodysOwn) {
  ScopedRoot scope(root_);
  pid_t gone = -1;
  {
    // The inner scope kills and reaps the sleeper, so its id no longer refers to a process
    // although its environment would have matched.
    Sleeper p({"TARVELLE_ROOT=" + root_}, "/");
    gone = p.pid();
  }
  EXPECT_FALSE(IsOwnProcess(gone));
  // 0 and -1 name no single process; kill would take them as the caller's group and as everyone.
  EXPECT_FALSE(IsOwnProcess(0));
  EXPECT_FALSE(IsOwnProcess(-1));
}

}  // namespace
}  // namespace tvl::sutils
