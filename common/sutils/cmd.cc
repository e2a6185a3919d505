#include "common/sutils/cmd.h"

#include "common/sutils/root.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <thread>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/concurrent/blocking.h"

extern char** environ;

namespace tvl::sutils {
namespace {

// Process-wide pool of capture buffers, so that frequent runs reuse their memory.
class BufferPool {
 public:
  std::string Get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) {
      std::string s;
      s.reserve(4096);
      return s;
    }
    std::string s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  void Put(std::string s) {
    if (s.capacity() > (1u << 20)) return;  // do not keep huge buffers
    s.clear();
    std::lock_guard lock(mu_);
    if (free_.size() < 64) free_.push_back(std::move(s));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> free_;
};

BufferPool& Pool() {
  static BufferPool* p = new BufferPool();
  return *p;
}

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() { CloseBoth(); }
  bool Open() { return ::pipe2(&r, O_CLOEXEC) == 0; }
  void CloseR() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void CloseW() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  void CloseBoth() {
    CloseR();
    CloseW();
  }
};

struct RunSpec {
  bool capture_out = false;
  bool capture_err = false;
  std::optional<std::string_view> input;
};

struct RunResult {
  std::string out;
  std::string err;
  Status status;
};

// A write to a pipe whose reader has gone gives EPIPE instead of killing the process.
ssize_t WriteNoSigpipe(int fd, std::string_view data) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = ::write(fd, data.data(), data.size());
  int saved = errno;
  if (w < 0 && saved == EPIPE) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

Error SysError(std::string_view what, int err) { return Error(fmt::format("{}: {}", what, std::strerror(err))); }

RunResult Run(const Command& c, const RunSpec& spec) {
  concurrent::ScopedBlocking blocking;  // waits for the child
  RunResult res{Pool().Get(), Pool().Get(), Ok()};
  Pipe in, out, err;
  if ((spec.input && !in.Open()) || (spec.capture_out && !out.Open()) || (spec.capture_err && !err.Open())) {
    res.status = std::unexpected(SysError("pipe", errno));
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);

  if (spec.input) {
    posix_spawn_file_actions_adddup2(&fa, in.r, 0);
  } else if (c.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, c.stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (spec.capture_out) {
    posix_spawn_file_actions_adddup2(&fa, out.w, 1);
  } else if (c.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, c.stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (spec.capture_err) {
    posix_spawn_file_actions_adddup2(&fa, err.w, 2);
  } else if (c.stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, c.stderr_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // The program gets its three streams and nothing else of this process: a listening
  // socket it inherited would stay open as long as it (or a daemon it leaves behind)
  // runs, and keep the port from the next start.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (c.dir) posix_spawn_file_actions_addchdir_np(&fa, c.dir->c_str());

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(c.program.c_str()));
  for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // An inherited environment carries this process's root, which a test may have
  // overridden (see ScopedRoot).
  const std::vector<std::string> env_s = c.env ? *c.env : ChildEnvironment();
  std::vector<char*> envp;
  for (const auto& e : env_s) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = c.program.empty() ? ENOENT
                             : posix_spawnp(&pid, c.program.c_str(), &fa, &attr, argv.data(),
                                            envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  in.CloseR();
  out.CloseW();
  err.CloseW();
  if (rc != 0) {
    if (rc == ENOENT && c.program.find('/') == std::string::npos) {
      res.status = Err(fmt::format("exec: \"{}\": executable file not found in $PATH", c.program));
    } else if (c.dir && rc == ENOENT) {
      res.status = Err(fmt::format("fork/exec {}: {} (dir {})", c.program, std::strerror(rc), *c.dir));
    } else {
      res.status = Err(fmt::format("fork/exec {}: {}", c.program, std::strerror(rc)));
    }
    return res;
  }

  // Feed, drain and watch the deadline.
  std::string_view to_write = spec.input.value_or(std::string_view());
  if (in.w >= 0) fcntl(in.w, F_SETFL, O_NONBLOCK);
  if (in.w >= 0 && to_write.empty()) in.CloseW();
  bool killed = false;
  // Once the program has exited, its streams get a short grace period: a background
  // process it left behind may hold them open for ever.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool exited = false;
  std::optional<std::chrono::steady_clock::time_point> drain_until;
  char buf[16384];
  while (out.r >= 0 || err.r >= 0 || in.w >= 0) {
    auto now = std::chrono::steady_clock::now();
    if (!killed && ((c.deadline && now >= *c.deadline) || c.stop.stop_requested())) {
      ::kill(-pid, SIGKILL);
      killed = true;
      drain_until = now + std::chrono::seconds(2);  // a child that escaped the group
    }
    if (drain_until && now >= *drain_until) break;
    pollfd fds[4];
    int n = 0;
    if (out.r >= 0) fds[n++] = {out.r, POLLIN, 0};
    if (err.r >= 0) fds[n++] = {err.r, POLLIN, 0};
    if (in.w >= 0) fds[n++] = {in.w, POLLOUT, 0};
    if (pidfd >= 0 && !exited) fds[n++] = {pidfd, POLLIN, 0};
    int wait_ms = 100;
    if (c.deadline && !killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*c.deadline - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 100));
    }
    if (::poll(fds, n, wait_ms) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == pidfd) {
        exited = true;
        in.CloseW();
        auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        if (!drain_until || grace < *drain_until) drain_until = grace;
        continue;
      }
      if (fds[i].fd == in.w) {
        ssize_t w = WriteNoSigpipe(in.w, to_write);
        if (w > 0) to_write.remove_prefix(static_cast<size_t>(w));
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) in.CloseW();
        continue;
      }
      bool is_out = fds[i].fd == out.r;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (is_out ? res.out : res.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        is_out ? out.CloseR() : err.CloseR();
      }
    }
  }
  // The program may still run with its streams closed: keep watching the deadline.
  int wstatus = 0;
  bool can_cancel = c.deadline.has_value() || c.stop.stop_possible();
  for (;;) {
    pid_t w = ::waitpid(pid, &wstatus, (can_cancel && !killed) ? WNOHANG : 0);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      if (pidfd >= 0) ::close(pidfd);
      res.status = std::unexpected(SysError("wait", errno));
      return res;
    }
    if (w != 0) continue;  // EINTR
    auto now = std::chrono::steady_clock::now();
    if ((c.deadline && now >= *c.deadline) || c.stop.stop_requested()) {
      ::kill(-pid, SIGKILL);
      killed = true;
      continue;
    }
    int wait_ms = 100;
    if (c.deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*c.deadline - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 100));
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, wait_ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 5)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  if (WIFEXITED(wstatus)) {
    if (WEXITSTATUS(wstatus) != 0) res.status = Err(fmt::format("exit status {}", WEXITSTATUS(wstatus)));
  } else if (WIFSIGNALED(wstatus)) {
    int sig = WTERMSIG(wstatus);
    std::string name = sig == SIGKILL ? "killed" : strsignal(sig);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    res.status = Err(fmt::format("signal: {}", name));
  }
  return res;
}

CmdOutput Finish(RunResult r) {
  CmdOutput o{std::string(r.out), std::string(r.err), std::move(r.status)};
  Pool().Put(std::move(r.out));
  Pool().Put(std::move(r.err));
  return o;
}

Status ErrFromStderr(RunResult r) {
  Status s = std::move(r.status);
  if (!s && !r.err.empty()) s = Err(std::string(r.err));
  Pool().Put(std::move(r.out));
  Pool().Put(std::move(r.err));
  return s;
}

}  // namespace

std::string Command::String() const {
  std::string s = program;
  for (const auto& a : args) s += " " + a;
  return s;
}

Command Cmd(std::string program, std::vector<std::string> args) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}

Command WithTimeout(Command c, std::chrono::milliseconds d) {
  c.deadline = std::chrono::steady_clock::now() + d;
  return c;
}

Status RunCmd(Command c) { return ErrFromStderr(Run(c, RunSpec{false, true, std::nullopt})); }

Status RunCmdWithStdin(Command c, std::string_view input) {
  return ErrFromStderr(Run(c, RunSpec{false, true, input}));
}

CmdOutput RunCmdWithRes(Command c) { return Finish(Run(c, RunSpec{true, true, std::nullopt})); }

CmdOutput RumCmdWithRawRes(Command c) { return RunCmdWithRes(std::move(c)); }

Status RunScript(std::string_view script) { return RunCmd(Cmd("/bin/sh", {"-c", std::string(script)})); }

CmdOutput RunScriptWithRes(std::string_view script, std::optional<std::chrono::milliseconds> limit) {
  Command c = Cmd("/bin/sh", {"-c", std::string(script)});
  if (limit) c = WithTimeout(std::move(c), *limit);
  CmdOutput o = RunCmdWithRes(std::move(c));
  if (o.out.ends_with('\n')) o.out.pop_back();
  return o;
}

Status RunTarveScript(std::vector<std::string> args) {
  if (args.empty()) return Err("脚本运行参数错误");
  return RunCmd(Cmd("bash", std::move(args)));
}

std::string QuoteLaunchValue(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace tvl::sutils
