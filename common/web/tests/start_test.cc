// Program start: waiting for (and freeing) the port, serving until a signal,
// clean-up and graceful stop.
#include <signal.h>
#include <sys/wait.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/web/client.h"
#include "common/web/start.h"
#include "common/web/tests/test_util.h"
#include "common/sutils/root.h"
#include "common/sutils/testing/ports.h"

namespace tvl::web {
namespace {

// A port that was free a moment ago.
int FreePort() {
  return sutils::testing::FreeServerPort();
}

// A listener on every IPv4 interface, or on the IPv6 loopback alone.
int ListenOn(int port, bool v6 = false) {
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(uint16_t(port));
    sa.sin6_addr = in6addr_loopback;
    rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Another process of ours holding the port (a child that listens and waits), or,
// with client set, one that only holds a connection to it; with `dir`, working in
// that folder.
pid_t HoldPortInChild(int port, bool v6 = false, bool client = false, const std::string& dir = "") {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(1);
    int fd = client ? testing::Dial(port) : ListenOn(port, v6);
    char ok = fd >= 0 ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char ok = '0';
  (void)!read(ready[0], &ok, 1);
  close(ready[0]);
  return ok == '1' ? pid : -1;
}

// One exchange with host ("127.0.0.1" or "::1"):port; "" when no connection.
std::string ExchangeOn(const std::string& host, int port, const std::string& request) {
  if (host != "::1") return testing::RawExchange(port, request);
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(uint16_t(port));
  sa.sin6_addr = in6addr_loopback;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return "";
  }
  testing::SendAll(fd, request);
  std::string out = testing::ReadToClose(fd);
  close(fd);
  return out;
}

std::shared_ptr<App> ReadyApp() {
  auto app = std::make_shared<App>();
  app->Group("/os").HEAD("/status/ready", [](Context&) {});
  return app;
}

bool WaitReady(int port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int fd = testing::Dial(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Only the process that listens on the port is killed: a client connected to it
// (whose connection has that port number at its far end) lives on.
TEST(StartWebServer, KillsOnlyTheProcessListeningOnThePort) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6 loopback" : "IPv4");
    int port = FreePort();
    pid_t holder = HoldPortInChild(port, v6);
    ASSERT_GT(holder, 0);
    pid_t client = v6 ? 0 : HoldPortInChild(port, false, true);
    if (!v6) {
      ASSERT_GT(client, 0);
    }
    const std::string host = v6 ? "::1" : "127.0.0.1";
    auto run = std::async(std::launch::async, [&] {
      return StartWebServerWithGracefulShutdown(ReadyApp(), port, std::chrono::seconds(5), nullptr, true, host);
    });
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The server answers on the address it was given.
    std::string raw;
    for (int i = 0; i < 250 && testing::StatusOf(raw) != 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      raw = ExchangeOn(host, port, "HEAD /os/status/ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    }
    EXPECT_EQ(testing::StatusOf(raw), 200);
    if (!v6) {
      EXPECT_EQ(waitpid(client, nullptr, WNOHANG), 0) << "the client was killed";
      kill(client, SIGKILL);
      waitpid(client, nullptr, 0);
    }
    RequestStop();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    auto r = run.get();
    EXPECT_TRUE(r.has_value()) << r.error().msg;
  }
}

// Sandbox roots side by side share port numbers only by accident of their settings:
// freeing a port kills the holder of the caller's own root (here: working in it) and
// never another root's, which keeps its port.
TEST(StartWebServer, FreesAPortOnlyFromTheCallersOwnSandboxRoot) {
  char tmpl[] = "/tmp/tvl-web-root-XXXXXX";
  const std::string mine = ::mkdtemp(tmpl);
  const int own_port = FreePort(), other_port = FreePort();
  pid_t own = HoldPortInChild(own_port, false, false, mine);
  pid_t stranger = HoldPortInChild(other_port);  // the test program's own root, not `mine`
  ASSERT_GT(own, 0);
  ASSERT_GT(stranger, 0);
  {
    sutils::ScopedRoot scope(mine);
    EXPECT_TRUE(KillProcessesUsingPort(other_port));
    EXPECT_FALSE(WaitPortAvailable(other_port, std::chrono::milliseconds(600), true));
    EXPECT_TRUE(KillProcessesUsingPort(own_port));
  }
  int status = 0;
  ASSERT_EQ(waitpid(own, &status, 0), own);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(waitpid(stranger, nullptr, WNOHANG), 0) << "another root's listener was killed";
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);
  rmdir(mine.c_str());
}

TEST(StartWebServer, RefusesPortsOutOfRange) {
  for (int port : {-1, 65536, 99999}) {
    auto r = StartWebServerWithGracefulShutdown(ReadyApp(), port, std::chrono::seconds(5), nullptr, true);
    ASSERT_FALSE(r.has_value()) << port;
    EXPECT_NE(r.error().msg.find(std::to_string(port)), std::string::npos) << r.error().msg;
    Server s(ReadyApp());
    EXPECT_FALSE(s.Listen("127.0.0.1", port).has_value()) << port;
  }
}

TEST(StartWebServer, GivesUpWhenThePortStaysTaken) {
  // Held by this very process: never killed.
  int port = FreePort();
  int fd = ListenOn(port);
  ASSERT_GE(fd, 0);
  auto r = StartWebServerWithGracefulShutdown(ReadyApp(), port, std::chrono::milliseconds(1200), nullptr, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, "端口 " + std::to_string(port) + " 超时未释放, 启动失败");
  close(fd);

  // Held by another process with killing not allowed: left alone (IPv4 and IPv6).
  for (bool v6 : {false, true}) {
    port = FreePort();
    pid_t child = HoldPortInChild(port, v6);
    ASSERT_GT(child, 0);
    r = StartWebServerWithGracefulShutdown(ReadyApp(), port, std::chrono::milliseconds(1200), nullptr, false,
                                           v6 ? "::1" : "127.0.0.1");
    ASSERT_FALSE(r.has_value()) << v6;
    EXPECT_EQ(r.error().msg, "端口 " + std::to_string(port) + " 超时未释放, 启动失败");
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0);  // still running
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
}

// A listener that cannot be opened (an address of no interface here) is logged and
// answered Ok by default; asked for, the failure comes back, nothing is served and no
// clean-up runs.
TEST(StartWebServer, AListenFailureIsReturnedWhenAskedFor) {
  int port = FreePort();
  bool cleaned = false;
  auto quiet = StartWebServerWithGracefulShutdown(ReadyApp(), port, std::chrono::seconds(1), [&] { cleaned = true; },
                                                  false, "192.0.2.1");
  EXPECT_TRUE(quiet.has_value());
  auto loud = StartWebServerWithGracefulShutdown(ReadyApp(), port, std::chrono::seconds(1), [&] { cleaned = true; },
                                                 false, "192.0.2.1", {}, ListenFailure::kReturnError);
  ASSERT_FALSE(loud.has_value());
  EXPECT_TRUE(loud.error().msg.starts_with("监听失败: ")) << loud.error().msg;
  EXPECT_FALSE(cleaned);
  // A port that stays taken is an error either way.
  int fd = ListenOn(port);
  ASSERT_GE(fd, 0);
  auto taken = StartWebServerWithGracefulShutdown(ReadyApp(), port, std::chrono::milliseconds(600), nullptr, false,
                                                  "127.0.0.1", {}, ListenFailure::kReturnError);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().msg, "端口 " + std::to_string(port) + " 超时未释放, 启动失败");
  close(fd);
}

TEST(StartWebServer, TerminationSignalRunsCleanupThenFinishesRequests) {
  int port = FreePort();
  auto app = ReadyApp();
  std::promise<void> entered;
  std::atomic<bool> cleaned{false}, cleaned_before_reply{false};
  app->GET("/slow", [&](Context& c) {
    entered.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    cleaned_before_reply = cleaned.load();
    c.String(200, "finished");
  });
  auto run = std::async(std::launch::async, [&] {
    return StartWebServerWithGracefulShutdown(app, port, std::chrono::seconds(5), [&] { cleaned = true; }, true);
  });
  ASSERT_TRUE(WaitReady(port, std::chrono::seconds(5)));
  auto slow = std::async(std::launch::async, [&] {
    return testing::RawExchange(port, "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  kill(getpid(), SIGTERM);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_TRUE(run.get().has_value());
  EXPECT_TRUE(cleaned);
  EXPECT_TRUE(cleaned_before_reply);  // clean-up runs before the shutdown waits
  auto raw = slow.get();
  EXPECT_EQ(testing::StatusOf(raw), 200);
  EXPECT_EQ(testing::BodyOf(raw), "finished");
}

}  // namespace
}  // namespace tvl::web
