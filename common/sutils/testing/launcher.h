// The test launcher: every test program runs under a small parent of its own that ends
// whatever the test started and left running, so that no daemon (PostgreSQL, PgBouncer,
// nats-server, smbd, containerd, aria2, ...) outlives the test program, whether it
// ended normally, crashed, or was killed.
//
// How: the process that ctest (or a developer) starts becomes the launcher. It marks
// itself as the "child subreaper", so that every daemon the test starts (daemons detach
// from their parents) is reparented to it instead of to PID 1, and runs the test
// program again as its child with TVL_TEST_LAUNCHER=<launcher pid>:<nonce> in the
// environment. When the test ends:
//   1. what remains gets 20 s (TVL_TEST_LAUNCHER_GRACE) to end by itself (fixtures'
//      own reapers stopping their servers after the test process is gone);
//   2. then every remaining descendant gets SIGTERM, and SIGKILL 5 s later; the ones so
//      ended are reported on standard error and appended to
//      <temporary folder>/tvl-test-leftovers.log (TVL_TEST_LEFTOVER_LOG; one line each);
//   3. the launcher exits with the test's status (or dies of the test's signal).
// When the launcher itself is killed: ctest's time-out kills its whole process tree,
// which now holds the daemons; against any other kill a watchdog outside the tree
// (in a session of its own) sees the launcher go and ends every process that carries
// the launcher's TVL_TEST_LAUNCHER value in its environment. The test program dies with
// its launcher (parent-death signal).
//
// Not used for "--gtest_list_tests" and death-test children, nor with
// TVL_TEST_NO_LAUNCHER=1 in the environment (e.g. under a debugger).
//
// The sandbox root. No test program runs against the machine's own root: one started
// without TARVELLE_ROOT gets a fresh folder "tvl-test-root-<program>-XXXXXX" under the
// temporary folder as its root before anything of it runs (EnsureTestRoot), so every appliance
// path of a test that sets no root of its own (mode files and their locks, settings,
// logs) and every stand-in it runs land there. The launcher removes the folder (never
// crossing into a file system mounted below it) once the test and what it left running
// have ended; without a launcher the process that made it removes it at its exit.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <ftw.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/sutils/testing/processes.h"

namespace tvl::sutils::testing {

inline constexpr char kLauncherEnv[] = "TVL_TEST_LAUNCHER";
inline constexpr char kNoLauncherEnv[] = "TVL_TEST_NO_LAUNCHER";
// How long what a test left running may take to end by itself once the test is over;
// TVL_TEST_LAUNCHER_GRACE (seconds) overrides it.
inline constexpr std::chrono::seconds kLeftoverGrace{20};
inline constexpr char kGraceEnv[] = "TVL_TEST_LAUNCHER_GRACE";
// The leftover log's path; TVL_TEST_LEFTOVER_LOG overrides it.
inline constexpr char kLeftoverLogEnv[] = "TVL_TEST_LEFTOVER_LOG";

namespace launcher_detail {

inline int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_DP) ::rmdir(path);
  else ::unlink(path);
  return 0;
}

// Removes the tree at `dir` bottom up without following links and without entering a
// file system mounted inside it (a test that died before its unmount must not take a
// bound folder's contents with it).
inline void RemoveTree(const std::string& dir) {
  if (!dir.empty()) ::nftw(dir.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

inline std::string& MadeRoot() {
  static std::string* made = new std::string();
  return *made;
}

inline void RemoveMadeRoot() {
  RemoveTree(MadeRoot());
}

// Reaps every child that has exited; records the status of `test` when it is among
// them. Returns false when this process has no children left.
inline bool Reap(pid_t test, int& test_status, bool& test_done) {
  for (;;) {
    int st = 0;
    pid_t w = ::waitpid(-1, &st, WNOHANG);
    if (w > 0) {
      if (w == test) {
        test_status = st;
        test_done = true;
      }
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    return w == 0;  // -1 with ECHILD: no children at all
  }
}

// The watchdog: a grandchild in a session of its own (outside the launcher's tree, so
// that a kill of the tree spares it), holding nothing of the test's (standard streams
// on /dev/null, its folder "/"). It waits until `rfd` reports the launcher's end, then
// ends every process that carries `mark` in its environment.
inline void StartWatchdog(int rfd, int wfd, const std::string& mark) {
  pid_t first = ::fork();
  if (first < 0) return;
  if (first > 0) {
    while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  ::setsid();
  if (::fork() != 0) ::_exit(0);
  ::close(wfd);
  int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);
  if (rfd > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(rfd - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(rfd + 1), ~0u, 0u);
  if (::chdir("/") != 0) {
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  char b;
  for (;;) {
    ssize_t n = ::read(rfd, &b, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  EndProcesses([&] { return ProcessesWithEnv({mark}); });
  ::_exit(0);
}

// Appends the leftovers to the machine's leftover log and to standard error.
inline void Report(char** argv, const std::vector<std::string>& ended, std::chrono::seconds grace) {
  std::string who;
  for (char** a = argv; *a != nullptr; ++a) who += std::string(who.empty() ? "" : " ") + *a;
  std::fprintf(stderr, "[test launcher] %zu process(es) still ran %lld s after the test program ended; ended now:\n",
               ended.size(), static_cast<long long>(grace.count()));
  for (const auto& e : ended) std::fprintf(stderr, "[test launcher]   %s\n", e.c_str());
  std::error_code ec;
  const char* set = std::getenv(kLeftoverLogEnv);
  const std::string log = set != nullptr && *set != '\0'
                              ? std::string(set)
                              : (std::filesystem::temp_directory_path(ec) / "tvl-test-leftovers.log").string();
  if (FILE* f = std::fopen(log.c_str(), "a")) {
    const std::time_t now = std::time(nullptr);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    for (const auto& e : ended) std::fprintf(f, "%s\t%s\t%s\n", when, who.c_str(), e.c_str());
    std::fclose(f);
  }
}

}  // namespace launcher_detail

// Gives this process a sandbox root of its own when it has none (see above) and returns
// the folder it made ("" when TARVELLE_ROOT was already set). `remove_at_exit`: this
// process removes the folder when it exits. Call before any thread is started.
inline std::string EnsureTestRoot(bool remove_at_exit) {
  const char* have = std::getenv("TARVELLE_ROOT");
  if (have != nullptr && *have != '\0') return {};
  std::error_code ec;
  std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
  if (ec || program.empty() || program.size() > 64) program = "test";
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / ("tvl-test-root-" + program + "-XXXXXX")).string();
  if (ec || ::mkdtemp(tmpl.data()) == nullptr) return {};
  ::setenv("TARVELLE_ROOT", tmpl.c_str(), 1);
  if (remove_at_exit) {
    launcher_detail::MadeRoot() = tmpl;
    std::atexit(launcher_detail::RemoveMadeRoot);
  }
  return tmpl;
}

// Runs the launcher when this process should be one; returns only in the test program
// itself (or when no launcher is wanted). Call it first thing, with main's arguments
// and environment, before any thread is started. Never returns in the launcher, which
// exits with the test's status.
inline void RunUnderLauncher(int argc, char** argv, char** envp) {
  (void)argc;
  if (argv == nullptr || envp == nullptr) return;
  const char* off = std::getenv(kNoLauncherEnv);
  if (off != nullptr && std::strcmp(off, "1") == 0) {
    (void)EnsureTestRoot(true);
    return;
  }
  for (char** a = argv + 1; *a != nullptr; ++a) {
    if (std::strncmp(*a, "--gtest_list_tests", 18) == 0 || std::strncmp(*a, "--gtest_internal_run_death_test", 31) == 0) {
      (void)EnsureTestRoot(true);
      return;
    }
  }
  const std::string key = std::string(kLauncherEnv) + "=";
  if (const char* mark = std::getenv(kLauncherEnv); mark != nullptr && std::atol(mark) == ::getppid()) {
    (void)EnsureTestRoot(true);  // its launcher gave it one; this is for a launcher that could not
    return;  // the test program under its launcher
  }
  // The test's root, made here and removed here once everything of the test has ended.
  const std::string made_root = EnsureTestRoot(false);
  envp = environ;
  // Where no launcher can run, the test runs in this process and removes it at exit.
  auto run_here = [&made_root] {
    if (made_root.empty()) return;
    launcher_detail::MadeRoot() = made_root;
    std::atexit(launcher_detail::RemoveMadeRoot);
  };

  const pid_t self = ::getpid();
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const std::string mark = key + std::to_string(self) + ":" + std::to_string(ts.tv_sec) + "." + std::to_string(ts.tv_nsec);
  std::vector<std::string> env_s;
  for (char** e = envp; *e != nullptr; ++e) {
    if (std::strncmp(*e, key.c_str(), key.size()) != 0) env_s.emplace_back(*e);
  }
  env_s.push_back(mark);
  std::vector<char*> env;
  for (auto& e : env_s) env.push_back(e.data());
  env.push_back(nullptr);

  int pfd[2];
  if (::pipe2(pfd, O_CLOEXEC) != 0) return run_here();
  launcher_detail::StartWatchdog(pfd[0], pfd[1], mark);
  ::close(pfd[0]);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    ::close(pfd[1]);
    return run_here();
  }
  sigset_t watched, old;
  sigemptyset(&watched);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&watched, s);
  ::sigprocmask(SIG_BLOCK, &watched, &old);

  const pid_t test = ::fork();
  if (test < 0) {
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ::close(pfd[1]);
    return run_here();
  }
  if (test == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self) ::_exit(137);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::execve("/proc/self/exe", argv, env.data());
    ::_exit(127);
  }

  int status = 0;
  bool done = false;
  const timespec tick{0, 100 * 1000 * 1000};
  while (!done) {
    int sig = ::sigtimedwait(&watched, nullptr, &tick);
    if (sig > 0 && sig != SIGCHLD) ::kill(test, sig);
    launcher_detail::Reap(test, status, done);
  }
  // What the test left running: its own reapers first get time to finish.
  std::chrono::seconds grace = kLeftoverGrace;
  if (const char* g = std::getenv(kGraceEnv); g != nullptr && *g >= '0' && *g <= '9') grace = std::chrono::seconds(std::atol(g));
  bool interrupted = false;
  const auto until = std::chrono::steady_clock::now() + grace;
  while (launcher_detail::Reap(test, status, done) && std::chrono::steady_clock::now() < until && !interrupted) {
    int sig = ::sigtimedwait(&watched, nullptr, &tick);
    interrupted = sig > 0 && sig != SIGCHLD;
  }
  if (launcher_detail::Reap(test, status, done)) {
    auto ended = EndProcesses([self] { return Descendants(self); }, std::chrono::seconds(5),
                              [&] { launcher_detail::Reap(test, status, done); });
    if (!ended.empty()) launcher_detail::Report(argv, ended, grace);
  }
  ::close(pfd[1]);
  launcher_detail::RemoveTree(made_root);
  std::fflush(nullptr);
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::kill(self, sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace tvl::sutils::testing
