#include "common/web/start.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

namespace tvl::web {

namespace {

// Runs a program with an argument vector (no shell) and returns its standard output.
Result<std::string> RunProgram(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Err(fmt::format("pipe: {}", strerror(errno)));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return Err(fmt::format("fork: {}", strerror(errno)));
  }
  if (pid == 0) {
    dup2(fds[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return Err(fmt::format("{} killed by a signal", argv[0]));
  if (WEXITSTATUS(status) != 0) return Err(fmt::format("exit status {}", WEXITSTATUS(status)));
  return out;
}

// The one-shot stop signal of the running server start (signals, RequestStop).
struct StopState {
  std::mutex mu;
  std::condition_variable cv;
  bool requested = false;
  bool active = false;
};
std::atomic<int> g_signal_pipe{-1};

StopState& Stop() {
  static StopState s;
  return s;
}

}  // namespace

void RequestStop() {
  auto& s = Stop();
  std::lock_guard lk(s.mu);
  s.requested = true;
  s.cv.notify_all();
}

bool IsPortAvailable(int port, const std::string& host) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  if (host.empty() || host == "0.0.0.0") sa.sin_addr.s_addr = htonl(INADDR_ANY);
  else if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    close(fd);
    return false;
  }
  // As the server binds: with SO_REUSEADDR, so that connections in TIME_WAIT do not
  // count as holders.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd, 1) == 0;
  close(fd);
  return ok;
}

Status KillProcessesUsingPort(int port) {
  auto out = RunProgram({"lsof", "-t", "-i", fmt::format(":{}", port)});
  if (!out) return Err(fmt::format("获取端口占用失败: {}", out.error().msg));
  std::istringstream in(*out);
  std::string piece;
  std::vector<int> killed;
  pid_t self = getpid();
  while (in >> piece) {
    int pid = 0;
    try {
      size_t used = 0;
      pid = std::stoi(piece, &used);
      if (used != piece.size()) throw std::invalid_argument(piece);
    } catch (...) {
      spdlog::warn("⚠️ 无法解析 PID: {}", piece);
      continue;
    }
    if (pid == self || pid <= 0) continue;
    auto r = RunProgram({"kill", "-9", std::to_string(pid)});
    if (!r) {
      spdlog::error("❌ 杀死 PID={} 失败: {}", pid, r.error().msg);
      continue;
    }
    killed.push_back(pid);
  }
  if (!killed.empty()) spdlog::info("✅ 成功杀死占用端口 [{}] 的进程: [{}]", port, fmt::join(killed, " "));
  return Ok();
}

bool WaitPortAvailable(int port, std::chrono::milliseconds wait, bool kill, const std::string& host) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (;;) {
    if (next > deadline) return false;
    std::this_thread::sleep_until(next);
    if (IsPortAvailable(port, host)) return true;
    if (kill) (void)KillProcessesUsingPort(port);
    next += std::chrono::milliseconds(500);
  }
}

Status StartWebServerWithGracefulShutdown(std::shared_ptr<App> app, int port, std::chrono::milliseconds wait,
                                          std::function<void()> cleanup, bool kill, const std::string& host,
                                          ServerOptions opts) {
  if (!WaitPortAvailable(port, wait, kill, host)) return Err(fmt::format("端口 {} 超时未释放, 启动失败", port));

  auto& st = Stop();
  {
    std::lock_guard lk(st.mu);
    st.requested = false;
    st.active = true;
  }
  // SIGINT and SIGTERM: a process-wide handler writes the signal to a pipe that a
  // waiting thread reads (whichever thread the kernel picks to receive it).
  int sp[2];
  if (pipe2(sp, O_CLOEXEC | O_NONBLOCK) != 0) return Err(fmt::format("pipe: {}", strerror(errno)));
  g_signal_pipe.store(sp[1]);
  struct sigaction sa {}, old_int{}, old_term{};
  sa.sa_handler = [](int sig) {
    int fd = g_signal_pipe.load();
    char c = char(sig);
    if (fd >= 0) (void)!write(fd, &c, 1);
  };
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &old_int);
  sigaction(SIGTERM, &sa, &old_term);
  std::atomic<bool> done{false};
  std::thread sig_thread([&] {
    while (!done) {
      pollfd pfd{sp[0], POLLIN, 0};
      if (poll(&pfd, 1, 200) > 0) {
        char c = 0;
        if (read(sp[0], &c, 1) == 1) {
          spdlog::info("收到退出信号, 准备关闭服务...");
          RequestStop();
          return;
        }
      }
    }
  });

  opts.shutdown_timeout = std::chrono::milliseconds(10000);
  Server server(app, opts);
  auto bound = server.Listen(host, port);
  bool listening = bool(bound);
  if (!listening) {
    spdlog::error("监听失败: {}", bound.error().msg);
  } else {
    server.Start();
    std::unique_lock lk(st.mu);
    st.cv.wait(lk, [&] { return st.requested; });
  }
  if (listening) {
    // Stop handler: clean-up first, then the graceful shutdown (at most 10 s).
    if (cleanup) {
      try {
        cleanup();
      } catch (const std::exception& e) {
        spdlog::error("[PANIC] Recovered from panic: {}", e.what());
      }
    }
    server.Shutdown(std::chrono::milliseconds(10000));
  }
  done = true;
  sig_thread.join();
  {
    std::lock_guard lk(st.mu);
    st.active = false;
    st.requested = false;
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  g_signal_pipe.store(-1);
  close(sp[0]);
  close(sp[1]);
  return Ok();
}

}  // namespace tvl::web
