/*
 * Starts a program on a new pseudo-terminal and follows it to its end. StartOnPty opens the pair
 * and a wake pipe, spawns the child as a session leader on the slave side and arms the stop
 * callback; Read then drains the master while Wait polls for the exit. Wait and Kill share mu_ and
 * reaped_: the child is collected and marked in one locked step, so a signal never goes to an id
 * that has been given away. Close only sets a flag and writes to the pipe; the descriptors live
 * until the destructor.
 */
#include "common/sutils/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/concurrent/blocking.h"
#include "common/sutils/root.h"

namespace tvl::sutils {

namespace {

Status ExitStatus(int wstatus) {
  if (WIFEXITED(wstatus)) {
    if (WEXITSTATUS(wstatus) != 0) return Err(fmt::format("exit status {}", WEXITSTATUS(wstatus)));
    return Ok();
  }
  if (WIFSIGNALED(wstatus)) {
    int sig = WTERMSIG(wstatus);
    std::string name = sig == SIGKILL ? "killed" : strsignal(sig);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Err(fmt::format("signal: {}", name));
  }
  return Err("wait: unknown status");
}

}  // namespace

PtyProcess::~PtyProcess() {
  // Dropping the callback waits for one already running on another thread, so no Kill can come
  // from it once the members go away.
  on_stop_.reset();
  Kill();
  if (!reaped_ && pid_ > 0) {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (master_ >= 0) ::close(master_);
  if (pidfd_ >= 0) ::close(pidfd_);
  if (wake_r_ >= 0) ::close(wake_r_);
  if (wake_w_ >= 0) ::close(wake_w_);
}

ssize_t PtyProcess::Read(char* buf, size_t n) {
  concurrent::ScopedBlocking blocking;
  for (;;) {
    if (closed_.load()) return 0;
    pollfd fds[2] = {{master_, POLLIN, 0}, {wake_r_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    // The wake pipe is looked at before the master, so output still pending when Close comes is
    // not delivered.
    if (fds[1].revents != 0 || closed_.load()) return 0;
    ssize_t got = ::read(master_, buf, n);
    if (got > 0) return got;
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return 0;  // EIO: every holder of the terminal has gone
  }
}

Status PtyProcess::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (closed_.load()) return Err("terminal closed");
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Err(std::string("write terminal: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

bool PtyProcess::WaitEchoOff(std::chrono::milliseconds limit) {
  concurrent::ScopedBlocking blocking;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (closed_.load()) return false;
    termios t{};
    // The master side reports the terminal settings of the slave side.
    if (::tcgetattr(master_, &t) != 0) return false;
    if (!(t.c_lflag & ECHO)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    ::usleep(1000);
  }
}

Status PtyProcess::Wait() {
  concurrent::ScopedBlocking blocking;
  {
    std::lock_guard lk(mu_);
    if (result_) return *result_;
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  for (;;) {
    siginfo_t info{};
    // WNOWAIT reports the exit but leaves the child a zombie, so its id cannot be reused before
    // the locked waitpid below. With WNOHANG a running child gives 0 and si_pid 0.
    int w = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (w == 0 && info.si_pid == pid_) break;
    if (w < 0 && errno != EINTR) break;
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) Kill();
    // A deadline is noticed up to about 100 ms late; an exit ends the poll at once, because a
    // pidfd turns readable then. Without a pidfd the state is looked at every 20 ms.
    int wait_ms = 100;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, wait_ms);
    } else {
      ::usleep(20000);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  std::lock_guard lk(mu_);
  // Another Wait may have collected the child in the meantime; a second waitpid would fail with
  // ECHILD.
  if (result_) return *result_;
  int wstatus = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &wstatus, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  result_ = got == pid_ ? ExitStatus(wstatus) : Status(Err(fmt::format("wait: {}", std::strerror(errno))));
  return *result_;
}

void PtyProcess::Kill() {
  std::lock_guard lk(mu_);
  // pid_ is -1 until a spawn succeeds, and negating that would address process 1.
  if (reaped_ || pid_ <= 0) return;
  if (pidfd_ >= 0) ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
  ::kill(-pid_, SIGKILL);  // the rest of its group; the unreaped leader keeps the id
}

void PtyProcess::Close() {
  if (closed_.exchange(true)) return;
  char one = 1;
  [[maybe_unused]] auto w = ::write(wake_w_, &one, 1);
}

Result<std::unique_ptr<PtyProcess>> StartOnPty(Command c, unsigned short rows, unsigned short cols) {
  // Owned from the start: each early return runs the destructor, which closes what the object
  // holds and, with pid_ still -1, signals and waits for nothing.
  std::unique_ptr<PtyProcess> p(new PtyProcess());
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return Err(fmt::format("open pty: {}", std::strerror(errno)));
  p->master_ = master;
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) return Err(fmt::format("open pty: {}", std::strerror(errno)));
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) return Err(fmt::format("open pty: {}", std::strerror(errno)));
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  ::ioctl(master, TIOCSWINSZ, &ws);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return Err(fmt::format("pipe: {}", std::strerror(errno)));
  p->wake_r_ = wake[0];
  p->wake_w_ = wake[1];
  // Held open until the child has its own, so that a first Read cannot find a
  // terminal without any slave and take that for the end of the output.
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return Err(fmt::format("open {}: {}", name, std::strerror(errno)));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new session: the first terminal it opens (without O_NOCTTY) becomes its
  // controlling terminal, and its process group is the one Kill ends.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Blocked and ignored signals survive exec, so without these two sets the program would inherit
  // this process's.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawn_file_actions_addopen(&fa, 0, name, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa, 0, 1);
  posix_spawn_file_actions_adddup2(&fa, 0, 2);
  // No other descriptor of this process (listening sockets, database connections,
  // pipes of other children) crosses into the program.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (c.dir) posix_spawn_file_actions_addchdir_np(&fa, c.dir->c_str());

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(c.program.c_str()));
  for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A given environment replaces the whole of this process's; otherwise ChildEnvironment passes it
  // on with the appliance root in force.
  const std::vector<std::string> env_s = c.env ? *c.env : ChildEnvironment();
  std::vector<char*> envp;
  for (const auto& e : env_s) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = c.program.empty() ? ENOENT : ::posix_spawnp(&pid, c.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(slave);
  if (rc != 0) {
    // A bare name was looked up on PATH, so "nope" gets the first text and "/bin/nope" gets
    // "fork/exec /bin/nope: No such file or directory".
    if (rc == ENOENT && c.program.find('/') == std::string::npos) {
      return Err(fmt::format("exec: \"{}\": executable file not found in $PATH", c.program));
    }
    return Err(fmt::format("fork/exec {}: {}", c.program, std::strerror(rc)));
  }
  p->pid_ = pid;
  p->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  p->deadline_ = c.deadline;
  p->stop_ = c.stop;
  if (p->stop_.stop_possible()) {
    // Armed after pid_ and pidfd_ are set: a stop already requested runs Kill inside emplace. The
    // raw pointer stays good when the unique_ptr is moved, and the destructor drops the callback
    // first.
    PtyProcess* raw = p.get();
    p->on_stop_.emplace(p->stop_, std::function<void()>([raw] { raw->Kill(); }));
  }
  return p;
}

}  // namespace tvl::sutils
