#include "common/concurrent/crash_trace.h"
#include "common/web/start.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include "common/log/log.h"
#include "common/sutils/own_processes.h"

namespace tvl::web {

namespace {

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
  if (port < 0 || port > 65535) return false;
  // Exactly as the server binds (same address family, SO_REUSEADDR so that
  // connections in TIME_WAIT do not count as holders).
  auto app = std::make_shared<App>();
  Server probe(app, {.io_threads = 1});
  return probe.Listen(host, port).has_value();
}

namespace {

// Socket inodes of the listening TCP sockets on port, from the kernel's tables.
std::vector<std::string> ListenerInodes(int port) {
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream f(line);
      std::string sl, local, remote, state, txrx, trwhen, retr, uid, timeout, inode;
      if (!(f >> sl >> local >> remote >> state >> txrx >> trwhen >> retr >> uid >> timeout >> inode)) continue;
      if (state != "0A") continue;  // TCP_LISTEN
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      if (inode != "0") out.push_back(inode);
    }
  }
  return out;
}

}  // namespace

Status KillProcessesUsingPort(int port) {
  if (port <= 0 || port > 65535) return Err(fmt::format("获取端口占用失败: invalid port {}", port));
  auto inodes = ListenerInodes(port);
  if (inodes.empty()) return Err(fmt::format("获取端口占用失败: no listener on port {}", port));
  std::vector<std::string> wanted;
  for (const auto& i : inodes) wanted.push_back("socket:[" + i + "]");
  // The processes holding one of those listening sockets; clients of the port,
  // and connections that merely have that port number at their other end, are
  // left alone.
  // Only processes of this sandbox root (every process on the appliance) are looked
  // at: another root's server on the same port number stays up.
  const auto pids = sutils::OwnProcesses([&](const sutils::ProcessInfo& p) {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(p.pid) + "/fd", ec)) {
      std::error_code ec2;
      auto target = std::filesystem::read_symlink(fd.path(), ec2).string();
      if (!ec2 && std::find(wanted.begin(), wanted.end(), target) != wanted.end()) return true;
    }
    return false;
  });
  std::vector<int> killed;
  for (pid_t pid : pids) {
    if (auto st = sutils::SignalOwnProcess(pid, SIGKILL); !st) {
      TVL_LOGE("❌ 杀死 PID={} 失败: {}", pid, st.error().msg);
      continue;
    }
    killed.push_back(pid);
  }
  if (!killed.empty()) TVL_LOGI("✅ 成功杀死占用端口 [{}] 的进程: [{}]", port, fmt::join(killed, " "));
  return Ok();
}

bool WaitPortAvailable(int port, std::chrono::milliseconds wait, bool kill, const std::string& host) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (IsPortAvailable(port, host)) return true;
    if (kill) (void)KillProcessesUsingPort(port);
    auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    if (next > deadline) return IsPortAvailable(port, host);
    std::this_thread::sleep_until(next);
  }
}

Status StartWebServerWithGracefulShutdown(std::shared_ptr<App> app, int port, std::chrono::milliseconds wait,
                                          std::function<void()> cleanup, bool kill, const std::string& host,
                                          ServerOptions opts, ListenFailure on_listen_failure) {
  if (port < 0 || port > 65535) return Err(fmt::format("监听失败: 端口 {} 无效 (0-65535)", port));
  opts.shutdown_timeout = std::chrono::milliseconds(10000);
  Server server(app, opts);
  // Bind at once; while the port is taken, free it (when asked) and try again
  // every 500 ms until `wait` has passed. The listen itself is the test: a probe
  // of another address family could see the port free or taken when it is not.
  auto deadline = std::chrono::steady_clock::now() + wait;
  const std::vector<ListenerConfig> listeners = {{.host = host, .port = port, .tls = false, .cert_file = {},
                                                   .key_file = {}, .alpn = {}, .mark_tunnelled = false}};
  auto bound = server.ApplyListeners(listeners);
  while (!bound && bound.error().code == kErrAddressInUse) {
    if (kill) (void)KillProcessesUsingPort(port);
    auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    if (next > deadline) return Err(fmt::format("端口 {} 超时未释放, 启动失败", port));
    std::this_thread::sleep_until(next);
    bound = server.ApplyListeners(listeners);
  }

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
  // The thread sleeps in the kernel until a byte comes: a signal's number, or the
  // zero written below when the server has ended without one (no wake-up on a timer
  // while the server runs).
  std::thread sig_thread([&] {
    for (;;) {
      pollfd pfd{sp[0], POLLIN, 0};
      if (poll(&pfd, 1, -1) <= 0) continue;  // EINTR
      char c = 0;
      if (read(sp[0], &c, 1) != 1) continue;
      if (c == 0) return;
      TVL_LOGI("收到退出信号, 准备关闭服务...");
      RequestStop();
      return;
    }
  });

  bool listening = bool(bound);
  Status result = Ok();
  if (!listening) {
    TVL_LOGE("监听失败: {}", bound.error().msg);
    if (on_listen_failure == ListenFailure::kReturnError) result = Err(fmt::format("监听失败: {}", bound.error().msg));
  } else {
    server.Start();
    std::unique_lock lk(st.mu);
    st.cv.wait(lk, [&] { return st.requested; });
  }
  if (listening) {
    // Stop handler: clean-up first, then the graceful shutdown (at most 10 s).
    if (cleanup) {
      concurrent::RunGuarded(cleanup);
    }
    server.Shutdown(std::chrono::milliseconds(10000));
  }
  {
    const char zero = 0;  // ends the thread unless a signal already did
    (void)!write(sp[1], &zero, 1);
  }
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
  return result;
}

}  // namespace tvl::web
