// Processes of this machine as /proc shows them, for test helpers that must end what a
// test left running: the processes of a sandbox root, or of one test program.
//
//   // Before a test's root is removed: nothing started for it may run on.
//   auto ended = tvl::sutils::testing::EndProcesses(
//       [&] { return tvl::sutils::testing::ProcessesOfRoot(root); });
//
// Everything here reads /proc only and may be called from any thread, and (but for
// ProcessesOfRoot) also from a freshly forked child (no locks are taken).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/sutils/own_processes.h"

namespace tvl::sutils::testing {

namespace proc_detail {

// The whole content of a small /proc file; "" when it cannot be read.
inline std::string ReadProc(pid_t pid, const char* name) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// State letter and parent of a process from its stat line; false when it is gone.
inline bool Stat(pid_t pid, char& state, pid_t& ppid) {
  std::string s = ReadProc(pid, "stat");
  auto close = s.rfind(')');
  if (close == std::string::npos || close + 4 > s.size()) return false;
  state = s[close + 2];
  ppid = static_cast<pid_t>(std::atol(s.c_str() + close + 4));
  return true;
}

// Every numeric entry of /proc.
inline std::vector<pid_t> AllPids() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && v > 0) out.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  return out;
}

}  // namespace proc_detail

// True while the process exists and has not yet exited (a zombie waiting for its
// parent counts as gone).
inline bool Running(pid_t pid) {
  char state = 0;
  pid_t ppid = 0;
  return proc_detail::Stat(pid, state, ppid) && state != 'Z' && state != 'X';
}

// This process and its ancestors up to PID 1: the processes a sweep never touches.
inline std::set<pid_t> SelfAndAncestors() {
  std::set<pid_t> out;
  pid_t p = ::getpid();
  while (p > 0 && out.insert(p).second) {
    char state = 0;
    pid_t ppid = 0;
    if (!proc_detail::Stat(p, state, ppid)) break;
    p = ppid;
  }
  return out;
}

// The running processes (never this one or its ancestors) whose environment, as it was
// when they started their program, holds one of `entries` ("NAME=value") exactly.
inline std::vector<pid_t> ProcessesWithEnv(const std::vector<std::string>& entries) {
  std::vector<pid_t> out;
  const auto keep = SelfAndAncestors();
  for (pid_t pid : proc_detail::AllPids()) {
    if (keep.count(pid) || !Running(pid)) continue;
    const std::string env = proc_detail::ReadProc(pid, "environ");
    size_t pos = 0;
    while (pos < env.size()) {
      size_t end = env.find('\0', pos);
      if (end == std::string::npos) end = env.size();
      const std::string_view item(env.data() + pos, end - pos);
      bool hit = false;
      for (const auto& e : entries) hit = hit || item == e;
      if (hit) {
        out.push_back(pid);
        break;
      }
      pos = end + 1;
    }
  }
  return out;
}

// The running processes of the sandbox root `root` by the programs' own rule
// (sutils::ProcessesOfSandbox): TARVELLE_ROOT names it in their environment (the
// system's programs, the stand-ins and every daemon the scripts start for the root
// inherit it), or they work in a folder under it. Never this process or its ancestors;
// nothing for an empty root. Needs the sutils library.
// Starts `argv` (the program first) with exactly the environment `env` ("KEY=value"
// items) and no descriptor above 2 of the test's: its pid, or -1.
inline pid_t Spawn(std::vector<std::string> argv, std::vector<std::string> env) {
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline std::vector<pid_t> ProcessesOfRoot(const std::string& root) { return sutils::ProcessesOfSandbox(root); }

// Every running descendant of `top` (children, their children, ...), parents first.
inline std::vector<pid_t> Descendants(pid_t top) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (pid_t pid : proc_detail::AllPids()) {
    char state = 0;
    pid_t ppid = 0;
    if (proc_detail::Stat(pid, state, ppid) && state != 'Z' && state != 'X') children[ppid].push_back(pid);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{top};
  std::set<pid_t> seen{top};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) {
      if (!seen.insert(c).second) continue;
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

// "<pid> <command line>" of a process, for reports.
inline std::string Describe(pid_t pid) {
  std::string cmd = proc_detail::ReadProc(pid, "cmdline");
  while (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
  for (char& c : cmd) {
    if (c == '\0') c = ' ';
  }
  if (cmd.empty()) {
    cmd = proc_detail::ReadProc(pid, "comm");
    while (!cmd.empty() && cmd.back() == '\n') cmd.pop_back();
    cmd = "[" + cmd + "]";
  }
  return std::to_string(pid) + " " + cmd;
}

// Ends the processes that `find` names until it names none: SIGTERM first, SIGKILL to
// those still running after `grace`, and so on for processes that appear meanwhile (a
// start that forks while it is ended). `on_child_exit`, when given, is called while
// waiting (a caller that is the processes' parent reaps them there). Bounded: returns
// after grace + 10 s at the latest. Returns the descriptions of the processes it
// signalled (empty when there were none).
inline std::vector<std::string> EndProcesses(const std::function<std::vector<pid_t>()>& find,
                                             std::chrono::milliseconds grace = std::chrono::seconds(5),
                                             const std::function<void()>& on_child_exit = {}) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::string> ended;
  std::set<pid_t> signalled;
  const auto start = Clock::now();
  const auto kill_after = start + grace;
  const auto give_up = kill_after + std::chrono::seconds(10);
  for (;;) {
    if (on_child_exit) on_child_exit();
    const auto pids = find();
    if (pids.empty()) break;
    const auto now = Clock::now();
    if (now >= give_up) break;
    for (pid_t pid : pids) {
      if (signalled.insert(pid).second) {
        ended.push_back(Describe(pid));
        ::kill(pid, SIGTERM);
      } else if (now >= kill_after) {
        ::kill(pid, SIGKILL);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ended;
}

// Ends every process still running for the sandbox root `root` (EndProcesses over
// ProcessesOfRoot) and names each on standard error: a root is removed only once
// nothing works in it any more.
inline void EndProcessesOfRoot(const std::string& root) {
  for (const auto& p : EndProcesses([&] { return ProcessesOfRoot(root); })) {
    std::fprintf(stderr, "[sandbox root] ended a process still running for %s: %s\n", root.c_str(), p.c_str());
  }
}

// The resident memory of a process in KiB (VmRSS); -1 when it cannot be read.
inline int64_t ResidentKiB(pid_t pid) {
  const std::string status = proc_detail::ReadProc(pid, "status");
  auto at = status.find("\nVmRSS:");
  return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + 7);
}

// The resident memory of a process in KiB once it is at most `bound`, polled every
// 200 ms; what it is when `limit` has passed first (freed memory goes back to the system
// after the allocator's decay time).
inline int64_t ResidentKiBOnceAtMost(pid_t pid, int64_t bound, std::chrono::milliseconds limit) {
  int64_t now = ResidentKiB(pid);
  for (auto deadline = std::chrono::steady_clock::now() + limit; now > bound && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    now = ResidentKiB(pid);
  }
  return now;
}

}  // namespace tvl::sutils::testing
