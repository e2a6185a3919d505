/*
 * Finds and signals processes by reading /proc. BelongsTo ties a process to a sandbox root,
 * Matching applies such a test to the whole process table, and the public functions choose the
 * test from RootPrefix or from a given root. SignalOwnProcess checks ownership first and sends
 * nothing when the check fails. Roots are compared without trailing slashes, so callers of
 * BelongsTo must trim theirs.
 */
#include "common/sutils/own_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "common/sutils/root.h"

namespace tvl::sutils {
namespace {

// The whole content of a small /proc file; "" when it cannot be read.
std::string ReadProc(pid_t pid, const char* name) {
  const std::string path = fmt::format("/proc/{}/{}", pid, name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// State letter and parent from the stat line; false when the process has gone.
bool Stat(pid_t pid, char& state, pid_t& ppid) {
  const std::string s = ReadProc(pid, "stat");
  // The command name stands in parentheses and may hold blanks or ")" itself, so the last ")"
  // counts. In "42 (a) b) S 7" the state is two characters after it and the parent four.
  const auto close = s.rfind(')');
  if (close == std::string::npos || close + 4 > s.size()) return false;
  state = s[close + 2];
  ppid = static_cast<pid_t>(std::atol(s.c_str() + close + 4));
  return true;
}

// A zombie keeps its /proc entry until its parent collects it, but it no longer runs.
bool Running(pid_t pid) {
  char state = 0;
  pid_t ppid = 0;
  return Stat(pid, state, ppid) && state != 'Z' && state != 'X';
}

// A lone "/" is kept, so the root folder does not turn into an empty text.
std::string_view TrimSlashes(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Expects `root` trimmed. A process whose environment and working folder cannot be read does not
// belong.
bool BelongsTo(pid_t pid, std::string_view root) {
  constexpr std::string_view kKey = "TARVELLE_ROOT=";
  const std::string env = ReadProc(pid, "environ");
  size_t pos = 0;
  while (pos < env.size()) {
    // The entries of environ are separated by NUL bytes; the last one may lack its own.
    size_t end = env.find('\0', pos);
    if (end == std::string::npos) end = env.size();
    std::string_view item(env.data() + pos, end - pos);
    if (item.starts_with(kKey) && TrimSlashes(item.substr(kKey.size())) == root) return true;
    pos = end + 1;
  }
  char cwd[4096];
  const std::string link = fmt::format("/proc/{}/cwd", pid);
  // readlink adds no terminator, so the returned length bounds the view.
  ssize_t n = ::readlink(link.c_str(), cwd, sizeof cwd - 1);
  if (n <= 0) return false;
  std::string_view dir(cwd, static_cast<size_t>(n));
  // The character after the prefix must be a slash, or /tmp/r10 would count as lying under
  // /tmp/r1.
  return dir == root || (dir.size() > root.size() && dir.starts_with(root) && dir[root.size()] == '/');
}

// The running processes that `belongs` accepts, then `select`; never the caller nor its
// ancestors; in ascending order.
std::vector<pid_t> Matching(const std::function<bool(pid_t)>& belongs, const std::function<bool(const ProcessInfo&)>& select) {
  std::set<pid_t> spared;
  // Climbs from the caller to parent 0. A failed insert means the pid was seen before and ends the
  // loop.
  for (pid_t p = ::getpid(); p > 0 && spared.insert(p).second;) {
    char state = 0;
    pid_t ppid = 0;
    if (!Stat(p, state, ppid)) break;
    p = ppid;
  }
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || v <= 0) continue;
    const auto pid = static_cast<pid_t>(v);
    // The cheap lookup comes first; Running and `belongs` read files of the process.
    if (spared.contains(pid) || !Running(pid) || !belongs(pid)) continue;
    ProcessInfo info{pid, ReadProc(pid, "comm")};
    while (!info.comm.empty() && info.comm.back() == '\n') info.comm.pop_back();
    if (!select || select(info)) out.push_back(pid);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

bool IsOwnProcess(pid_t pid) {
  // kill takes zero and negative numbers for process groups, so they must not get through to
  // SignalOwnProcess.
  if (pid <= 0 || !Running(pid)) return false;
  const std::string root = RootPrefix();
  if (root.empty()) return true;
  return BelongsTo(pid, TrimSlashes(root));
}

std::vector<pid_t> OwnProcesses(const std::function<bool(const ProcessInfo&)>& select) {
  const std::string root = RootPrefix();
  if (root.empty()) return Matching([](pid_t) { return true; }, select);
  return Matching([r = std::string(TrimSlashes(root))](pid_t pid) { return BelongsTo(pid, r); }, select);
}

std::vector<pid_t> ProcessesOfSandbox(std::string_view root, const std::function<bool(const ProcessInfo&)>& select) {
  const std::string r(TrimSlashes(root));
  // Many daemons have "/" as working folder, and BelongsTo would count them as members of a root
  // "/".
  if (r.empty() || r == "/") return {};
  return Matching([&r](pid_t pid) { return BelongsTo(pid, r); }, select);
}

Status SignalOwnProcess(pid_t pid, int sig) {
  if (!IsOwnProcess(pid)) return Err(fmt::format("process {} is not of this sandbox", pid));
  if (::kill(pid, sig) != 0) return Err(fmt::format("kill {}: {}", pid, std::strerror(errno)));
  return Ok();
}

}  // namespace tvl::sutils
