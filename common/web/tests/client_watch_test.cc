// A client that goes away while its request is forwarded and the upstream has
// not answered yet: the server sees it and closes the upstream connection, whether
// the client closes its connection or only its sending side. A handler that waits
// learns of it through its stop token, on a handler thread as on an I/O thread;
// a pipelined request is no reason to stop.
#include <sys/socket.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include <gtest/gtest.h>

#include "common/concurrent/sleep.h"
#include "common/web/cancel.h"
#include "common/web/proxy.h"
#include "common/web/tests/test_util.h"
#include "common/web/tests/upstream_testing.h"

namespace tvl::web {
namespace {

using testing::RawUpstream;
using testing::TestServer;

TEST(ClientWatch, AClientLeavingAForwardEndsItsUpstreamConnection) {
  struct Case {
    const char* name;
    bool half_close;
  } cases[] = {{"closes", false}, {"shuts its sending side", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto asked = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::promise<void>>();
    // Reads the request, never answers, and notes when the server closes.
    RawUpstream silent([asked, ended](int fd) {
      testing::ReadHead(fd);
      asked->set_value();
      char b[256];
      while (recv(fd, b, sizeof b, 0) > 0) {
      }
      ended->set_value();
    });
    TestServer front;
    front.app->GET("/fwd", [&](Context& x) { (void)ReverseProxy(x, silent.URL()); });
    front.Start();
    int fd = testing::Dial(front.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(fd, "GET /fwd HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(asked->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    if (c.half_close) shutdown(fd, SHUT_WR);
    else close(fd);
    EXPECT_EQ(ended->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the upstream connection outlived its client";
    if (c.half_close) close(fd);
  }
}

TEST(ClientWatch, AClientLeavingAWaitingHandlerStopsIt) {
  struct Case {
    const char* name;
    bool inline_handlers, half_close;
  } cases[] = {
      {"handler thread, client closes", false, false},
      {"handler thread, client shuts its sending side", false, true},
      {"I/O thread, client closes", true, false},
      {"I/O thread, client shuts its sending side", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::make_shared<std::promise<void>>();
    auto slept = std::make_shared<std::promise<bool>>();
    ServerOptions opts;
    opts.inline_handlers = c.inline_handlers;
    TestServer ts(std::make_shared<App>(), opts);
    ts.app->GET("/wait", [started, slept](Context& x) {
      started->set_value();
      slept->set_value(concurrent::SleepFor(std::chrono::seconds(60), RequestStopToken(x)));
      x.Empty(200);
    });
    ts.Start();
    int fd = testing::Dial(ts.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(fd, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(started->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    if (c.half_close) shutdown(fd, SHUT_WR);
    else close(fd);
    auto f = slept->get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the handler was not stopped";
    EXPECT_FALSE(f.get());
    if (c.half_close) close(fd);
  }
}

// A request pipelined behind one whose handler waits is no sign of a client gone:
// the handler goes on and both are answered. A second client leaving while its
// handler waits shows that the watches have been set up meanwhile (one I/O
// thread: the same sweep serves both connections).
TEST(ClientWatch, APipelinedRequestLeavesTheWaitingHandlerRunning) {
  ServerOptions opts;
  opts.io_threads = 1;
  opts.inline_handlers = false;
  TestServer ts(std::make_shared<App>(), opts);
  struct Gate {
    std::mutex mu;
    std::condition_variable_any cv;
    bool released = false;
  };
  auto gate = std::make_shared<Gate>();
  auto held = std::make_shared<std::promise<void>>();
  auto other_started = std::make_shared<std::promise<void>>();
  auto other_slept = std::make_shared<std::promise<bool>>();
  ts.app->GET("/hold", [gate, held](Context& x) {
    held->set_value();
    std::unique_lock lk(gate->mu);
    bool ok = gate->cv.wait(lk, RequestStopToken(x), [&] { return gate->released; });
    x.String(200, ok ? "released" : "stopped");
  });
  ts.app->GET("/now", [](Context& x) { x.String(200, "now"); });
  ts.app->GET("/other", [other_started, other_slept](Context& x) {
    other_started->set_value();
    other_slept->set_value(concurrent::SleepFor(std::chrono::seconds(60), RequestStopToken(x)));
    x.Empty(200);
  });
  ts.Start();
  int fd = testing::Dial(ts.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::SendAll(fd, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"
                                   "GET /now HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_EQ(held->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  int other = testing::Dial(ts.port);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(testing::SendAll(other, "GET /other HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(other_started->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  close(other);
  auto f = other_slept->get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(f.get());
  {
    std::lock_guard lk(gate->mu);
    gate->released = true;
  }
  gate->cv.notify_all();
  std::string out = testing::ReadToClose(fd);
  close(fd);
  auto second = out.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_EQ(testing::BodyOf(out.substr(0, second)), "released");
  EXPECT_EQ(testing::BodyOf(out.substr(second)), "now");
}

}  // namespace
}  // namespace tvl::web
