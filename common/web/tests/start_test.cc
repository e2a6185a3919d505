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

namespace tvl::web {
namespace {

// A port that was free a moment ago.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

int ListenOn(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Another process of ours holding the port (a child that listens and waits).
pid_t HoldPortInChild(int port) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ListenOn(port);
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

TEST(StartWebServer, KillsAnotherProcessHoldingThePort) {
  int port = FreePort();
  pid_t child = HoldPortInChild(port);
  ASSERT_GT(child, 0);
  auto t0 = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&] {
    return StartWebServerWithGracefulShutdown(ReadyApp(), port, std::chrono::seconds(5), nullptr, true);
  });
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_TRUE(WaitReady(port, std::chrono::seconds(5)));
  // First test at 500 ms (kill), the start at the second tick.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  auto raw = testing::RawExchange(port, "HEAD /os/status/ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(testing::StatusOf(raw), 200);
  RequestStop();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_TRUE(run.get().has_value());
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

  // Held by another process with killing not allowed: left alone.
  port = FreePort();
  pid_t child = HoldPortInChild(port);
  ASSERT_GT(child, 0);
  r = StartWebServerWithGracefulShutdown(ReadyApp(), port, std::chrono::milliseconds(1200), nullptr, false);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0);  // still running
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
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
