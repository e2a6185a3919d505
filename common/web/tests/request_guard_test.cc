// What the server refuses or bounds before and while a handler runs: request
// heads that are ambiguous, bodies that are too large, too slow or too many, and
// trailers that are too long. All on the real server over 127.0.0.1.
#include <pthread.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/concurrent/blocking.h"
#include "common/web/tests/test_util.h"

namespace tvl::web {
namespace {

using testing::BodyOf;
using testing::RawExchange;
using testing::StatusOf;
using testing::TestServer;

std::string ThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(RequestHead, TargetsHostAndIdentityHeaders) {
  TestServer ts;
  ts.app->GET("/a/b", [](Context& c) { c.String(200, "ab:" + c.Query("q")); });
  ts.app->GET("/files/:name", [](Context& c) { c.String(200, "name:" + c.Param("name")); });
  ts.app->GET("/who", [](Context& c) { c.String(200, "user:" + c.Username()); });
  ts.Start();

  struct Case {
    std::string name, request;
    int status;
    std::string body;
  } cases[] = {
      {"origin form", "GET /a/b?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200, "ab:1"},
      {"absolute form", "GET http://example.com:8080/a/b?q=2 HTTP/1.1\r\nHost: example.com\r\n\r\n", 200, "ab:2"},
      {"absolute form, upper-case scheme", "GET HTTP://h/a/b HTTP/1.1\r\nHost: h\r\n\r\n", 200, "ab:"},
      {"absolute form without path", "GET http://h HTTP/1.1\r\nHost: h\r\n\r\n", 404, ""},
      {"encoded slash stays in its segment", "GET /a%2Fb HTTP/1.1\r\nHost: x\r\n\r\n", 404, ""},
      {"encoded slash inside a parameter", "GET /files/x%2Fy HTTP/1.1\r\nHost: x\r\n\r\n", 200, "name:x/y"},
      {"other escapes still decode", "GET /%61/b HTTP/1.1\r\nHost: x\r\n\r\n", 200, "ab:"},
      {"HTTP/1.1 without Host", "GET /a/b HTTP/1.1\r\n\r\n", 400, ""},
      {"two Host headers", "GET /a/b HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, ""},
      {"HTTP/1.0 without Host", "GET /a/b HTTP/1.0\r\n\r\n", 200, "ab:"},
      {"identity header once", "GET /who HTTP/1.1\r\nHost: x\r\nx-username: alice\r\n\r\n", 200, "user:alice"},
      {"identity header twice", "GET /who HTTP/1.1\r\nHost: x\r\nx-username: alice\r\nX-Username: root\r\n\r\n",
       400, ""},
      {"another identity header twice", "GET /who HTTP/1.1\r\nHost: x\r\nx-token: a\r\nx-token: b\r\n\r\n", 400, ""},
  };
  for (const auto& c : cases) {
    std::string req = c.request;
    // Every request closes its connection so that RawExchange returns.
    req.insert(req.size() - 2, "Connection: close\r\n");
    auto raw = RawExchange(ts.port, req);
    EXPECT_EQ(StatusOf(raw), c.status) << c.name << "\n" << raw;
    if (!c.body.empty()) {
      EXPECT_EQ(BodyOf(raw), c.body) << c.name;
    }
  }
}

// Each identity header given twice, in any case, is refused; a name that only
// resembles one (one letter off, of another length) may come twice.
TEST(RequestHead, EveryIdentityHeaderOnlyOnce) {
  TestServer ts;
  ts.app->GET("/who", [](Context& c) { c.String(200, "user:" + c.Username()); });
  ts.Start();
  auto upper = [](std::string s) {
    for (auto& ch : s) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  struct Case {
    std::string first, second;
    int status;
  };
  std::vector<Case> cases;
  for (std::string_view id : kIdentityHeaders) {
    const std::string name(id);
    cases.push_back({name, name, 400});
    cases.push_back({name, upper(name), 400});
    std::string off = name;
    off.back() = off.back() == 'z' ? 'y' : char(off.back() + 1);
    cases.push_back({off, off, 200});
    cases.push_back({name + "s", name + "s", 200});
    cases.push_back({name, name + "s", 200});
  }
  for (const auto& c : cases) {
    const std::string req = "GET /who HTTP/1.1\r\nHost: x\r\n" + c.first + ": a\r\nAccept: */*\r\n" + c.second +
                            ": b\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(StatusOf(RawExchange(ts.port, req)), c.status) << c.first << " then " << c.second;
  }
}

// A handler that answers its own envelope when the body cannot be read: the layer
// still answers a body over the limit with 413, whether it came with a length or
// chunked.
TEST(RequestBody, OverTheLimitAnswersAlikeWithOrWithoutALength) {
  TestServer ts;
  ts.app->POST("/json", [](Context& c) {
    auto j = c.ReadJSON(1000);
    if (!j) return c.JSON(200, {{"code", "A00400"}, {"msg", j.error().msg}});
    c.JSON(200, {{"code", "A00200"}});
  });
  ts.Start();
  std::string big(3000, ' ');
  std::string chunked;
  for (int i = 0; i < 3; ++i) chunked += "3e8\r\n" + std::string(1000, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"small, with a length", "POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", 200},
      {"small, chunked", "POST /json HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 200},
      {"large, with a length", "POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\n\r\n" + big, 413},
      {"large, chunked", "POST /json HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, 413},
  };
  for (const auto& c : cases) {
    auto raw = RawExchange(ts.port, c.request.substr(0, c.request.find("\r\n\r\n")) + "\r\nConnection: close" +
                                        c.request.substr(c.request.find("\r\n\r\n")));
    EXPECT_EQ(StatusOf(raw), c.status) << c.name << "\n" << raw;
  }
}

// A trailer longer than the limit (8 KiB by default) ends the request: the
// connection closes, the handler's body read fails instead of waiting for ever,
// and the server goes on. A trailer within the limit is accepted, and read as no
// request header.
TEST(RequestBody, LongTrailerEndsTheRequestNotTheServer) {
  TestServer ts;
  std::mutex mu;
  std::vector<std::string> outcomes;
  ts.app->POST("/up", [&](Context& c) {
    auto b = c.Body();
    std::lock_guard lk(mu);
    // The head's fields stay as they came; a trailer is none of them.
    outcomes.push_back(b ? "read " + *b + " from " + c.Header("Host") + (c.Header("X-Trailer").empty() ? "" : " +trailer")
                         : "error");
    c.String(200, "ok");
  });
  ts.app->GET("/ping", [](Context& c) { c.String(200, "pong"); });
  ts.Start();
  struct Case {
    size_t trailer;
    std::string outcome;
  } cases[] = {{2000, "read hello from x"}, {20000, "error"}, {70000, "error"}};
  for (const auto& c : cases) {
    {
      std::lock_guard lk(mu);
      outcomes.clear();
    }
    std::string req =
        "POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n";
    req += "X-Trailer: " + std::string(c.trailer, 'a') + "\r\n\r\n";
    auto raw = RawExchange(ts.port, req);
    ASSERT_TRUE(testing::WaitUntil([&] {
      std::lock_guard lk(mu);
      return !outcomes.empty();
    })) << c.trailer;
    std::lock_guard lk(mu);
    EXPECT_EQ(outcomes[0], c.outcome) << c.trailer;
    EXPECT_EQ(StatusOf(raw), c.outcome == "error" ? 0 : 200) << c.trailer << "\n" << raw.substr(0, 200);
  }
  EXPECT_EQ(BodyOf(RawExchange(ts.port, "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "pong");
}

// A body that trickles in below the minimum rate is cut off after the grace time,
// freeing the handler thread that waits for it.
TEST(RequestBody, TricklingBodyIsCutOff) {
  ServerOptions opts;
  opts.body_grace = std::chrono::seconds(1);
  opts.min_body_rate = 1024;
  TestServer ts(std::make_shared<App>(), opts);
  std::promise<std::string> outcome;
  ts.app->PUT("/up", [&](Context& c) {
    char buf[4096];
    std::string what = "complete";
    for (;;) {
      auto n = c.ReadBody(buf, sizeof buf);
      if (!n) {
        what = "error";
        break;
      }
      if (*n == 0) break;
    }
    outcome.set_value(what);
    c.String(200, what);
  });
  ts.Start();
  int fd = testing::Dial(ts.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::SendAll(fd, "PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n"));
  auto f = outcome.get_future();
  // One byte every 50 ms, as long as the server reads (at most 20 s).
  for (int i = 0; i < 400 && f.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i)
    if (!testing::SendAll(fd, "x")) break;
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "error");
  close(fd);
}

// Only so many handler threads may wait for streamed bodies at once; one more is
// refused at once with 503 instead of taking another thread.
TEST(RequestBody, StreamedBodiesAreCapped) {
  ServerOptions opts;
  opts.max_body_streams = 1;
  TestServer ts(std::make_shared<App>(), opts);
  std::atomic<bool> got_first_piece{false};
  ts.app->PUT("/up", [&](Context& c) {
    char buf[4096];
    size_t total = 0;
    for (;;) {
      auto n = c.ReadBody(buf, sizeof buf);
      if (!n) return c.JSON(200, {{"code", "A00400"}});
      if (*n == 0) break;
      total += *n;
      if (total >= 1000) got_first_piece = true;
    }
    c.String(200, std::to_string(total));
  });
  ts.Start();
  // The first upload sends its head and part of its body (the handler's first
  // buffer full), then waits: its handler waits in a read.
  const size_t len = 200000, kFirstPiece = 4096;
  int first = testing::Dial(ts.port);
  ASSERT_TRUE(testing::SendAll(first, "PUT /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                                          std::to_string(len) + "\r\n\r\n" + std::string(kFirstPiece, 'a')));
  for (int i = 0; i < 1000 && !(got_first_piece && ts.server->StreamedBodies() == 1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(ts.server->StreamedBodies(), 1);
  auto second = RawExchange(ts.port, "PUT /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 100000\r\n\r\n" +
                                         std::string(100000, 'b'));
  EXPECT_EQ(StatusOf(second), 503) << second;
  ASSERT_TRUE(testing::SendAll(first, std::string(len - kFirstPiece, 'a')));
  auto raw = testing::ReadToClose(first);
  close(first);
  EXPECT_EQ(StatusOf(raw), 200);
  EXPECT_EQ(BodyOf(raw), std::to_string(len));
  EXPECT_EQ(ts.server->StreamedBodies(), 0);
}

// Bodies held whole in memory share one budget: a request that would go past it is
// answered 503 while the others are held, and served again once they are done.
TEST(RequestBody, MemoryBudgetRefusesWhatWouldGoPastIt) {
  ServerOptions opts;
  opts.body_memory_budget = 100000;
  TestServer ts(std::make_shared<App>(), opts);
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  ts.app->POST("/hold", [&](Context& c) {
    auto b = c.BodyView(1 << 20);
    if (!b) return;  // the layer answers
    if (first.exchange(false)) {
      entered.set_value();
      released.wait_for(std::chrono::seconds(20));
    }
    c.String(200, std::to_string(b->size()));
  });
  ts.Start();
  auto request = [&](size_t n, bool chunked) {
    std::string body(n, 'z');
    if (!chunked)
      return "POST /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(n) +
             "\r\n\r\n" + body;
    return fmt::format("POST /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "{:x}\r\n{}\r\n0\r\n\r\n",
                       n, body);
  };
  auto held = std::async(std::launch::async, [&] { return RawExchange(ts.port, request(60000, false)); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  struct Case {
    std::string name;
    size_t size;
    bool chunked;
    int status;
  } cases[] = {
      {"small body read before the handler", 50000, false, 503},
      {"large body read by the handler", 300000, false, 503},
      {"chunked body read by the handler", 60000, true, 503},
      {"a body that still fits", 20000, false, 200},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusOf(RawExchange(ts.port, request(c.size, c.chunked))), c.status) << c.name;
  release.set_value();
  EXPECT_EQ(BodyOf(held.get()), "60000");
  // Everything was given back.
  EXPECT_EQ(BodyOf(RawExchange(ts.port, request(90000, false))), "90000");
  EXPECT_EQ(BodyOf(RawExchange(ts.port, request(60000, true))), "60000");
}

TEST(Threads, NonBlockingRoutesRunOnIoThreadsAndMayNotBlock) {
  concurrent::EnableBlockingChecks(true);
  ServerOptions opts;
  opts.inline_handlers = false;  // ordinary routes on the handler threads
  TestServer ts(std::make_shared<App>(), opts);
  ts.app->SetRecovery([](Context& c, std::string_view what, std::string_view) { c.String(500, std::string(what)); });
  ts.app->Root().HandleNonBlocking("GET", "/nb", [](Context& c) { c.String(200, ThreadName()); });
  ts.app->GET("/pool", [](Context& c) { c.String(200, ThreadName()); });
  ts.app->Root().HandleNonBlocking("GET", "/nb-blocks", [](Context& c) {
    concurrent::ScopedBlocking blocking;  // a database call, say
    c.String(200, "blocked");
  });
  ts.app->GET("/pool-blocks", [](Context& c) {
    concurrent::ScopedBlocking blocking;
    c.String(200, "blocked");
  });
  ts.Start();
  auto get = [&](const std::string& path) {
    return RawExchange(ts.port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  };
  EXPECT_EQ(BodyOf(get("/nb")), "tvl-web-io");
  EXPECT_EQ(BodyOf(get("/pool")), "tvl-web-handler");
  auto nb = get("/nb-blocks");
  EXPECT_EQ(StatusOf(nb), 500) << nb;
  EXPECT_EQ(BodyOf(get("/pool-blocks")), "blocked");
}

TEST(Routes, AnyMethodRouteTakesMethodsWithoutTheirOwnRoute) {
  TestServer ts;
  auto& dav = ts.app->Group("/dav");
  dav.GET("/*path", [](Context& c) { c.String(200, "get " + c.Param("path")); });
  dav.AnyMethod("/*path", {[](Context& c) { c.String(207, c.Method() + " " + c.Param("path")); }});
  ts.Start();
  struct Case {
    std::string method;
    int status;
    std::string body;
  } cases[] = {
      {"GET", 200, "get /a/b.txt"},        {"PROPFIND", 207, "PROPFIND /a/b.txt"},
      {"MKCOL", 207, "MKCOL /a/b.txt"},    {"LOCK", 207, "LOCK /a/b.txt"},
      {"DELETE", 207, "DELETE /a/b.txt"},
  };
  for (const auto& c : cases) {
    auto raw = RawExchange(ts.port, c.method + " /dav/a/b.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(StatusOf(raw), c.status) << c.method;
    EXPECT_EQ(BodyOf(raw), c.body) << c.method;
  }
  EXPECT_EQ(StatusOf(RawExchange(ts.port, "PROPFIND /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 404);
}

// JSON bodies are checked for nesting before anything decodes them: a deep body is
// a parameter error, never a stack overflow.
TEST(Bodies, DeeplyNestedJSONIsRefused) {
  TestServer ts;
  ts.app->POST("/json", [](Context& c) {
    auto j = c.ReadJSON(16u << 20);
    if (!j) return c.String(400, j.error().msg);
    c.String(200, "ok");
  });
  ts.Start();
  auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"flat", R"({"a":[1,2,{"b":"[[[[["}]})", 200},
      {"at the limit", nested(64, '[', ']'), 200},
      {"one past the limit", nested(65, '[', ']'), 400},
      {"objects past the limit", [] {
         std::string s;
         for (int i = 0; i < 65; ++i) s += "{\"a\":";
         s += "1";
         s += std::string(65, '}');
         return s;
       }(), 400},
      {"a million levels", nested(1000000, '[', ']'), 400},
      {"brackets inside a string do not count", "[\"" + std::string(1000, '[') + "\"]", 200},
  };
  for (const auto& c : cases) {
    auto reply = RawExchange(ts.port, "POST /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                                          std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    EXPECT_EQ(StatusOf(reply), c.status) << c.name << "\n" << reply.substr(0, 300);
  }
}

}  // namespace
}  // namespace tvl::web
