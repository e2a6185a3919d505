// Handlers on the I/O threads: where each kind of request runs, that a handler
// that blocks there (announced or not) never stalls the other connections of its
// thread, how many lanes a server takes from the CPUs it may use, and the request
// path's counters summed over the threads that count.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "common/concurrent/blocking.h"
#include "common/concurrent/sleep.h"
#include "common/web/cancel.h"
#include "common/web/handler_pool.h"
#include "common/web/io_lanes.h"
#include "common/web/path_stats.h"
#include "common/web/tests/test_util.h"

namespace tvl::web {
namespace {

using testing::BodyOf;
using testing::RawExchange;
using testing::StatusOf;
using testing::TestServer;

std::string Get(int port, const std::string& path) {
  return RawExchange(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

std::string Put(int port, const std::string& path, size_t body_size) {
  return RawExchange(port, "PUT " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(body_size) + "\r\n\r\n" + std::string(body_size, 'b'));
}

// An inline handler is not watched for its client until it waits: a marked wait
// learns through the request's stop token that the client went away; handlers that
// answer at once leave the connection serving its next request as before.
TEST(Inline, ClientLeavingEndsTheWaitsOfInlineHandlers) {
  TestServer ts;
  auto slept = std::make_shared<std::promise<bool>>();
  ts.app->GET("/wait", [slept](Context& c) {
    bool whole = concurrent::SleepFor(std::chrono::seconds(60), RequestStopToken(c));
    slept->set_value(whole);
    c.Empty(200);
  });
  ts.app->GET("/now", [](Context& c) { c.String(200, "now"); });
  ts.Start();
  int fd = testing::Dial(ts.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::SendAll(fd, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Closed while the handler waits, or before: the stop ends the wait long before
  // its 60 s.
  close(fd);
  auto f = slept->get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(f.get());
  std::string both = RawExchange(ts.port, "GET /now HTTP/1.1\r\nHost: x\r\n\r\nGET /now HTTP/1.1\r\nHost: x\r\n"
                                          "Connection: close\r\n\r\n");
  size_t replies = 0;
  for (size_t at = 0; (at = both.find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at) ++replies;
  EXPECT_EQ(replies, 2u) << both;
}

TEST(Inline, WhereEachKindOfRequestRuns) {
  struct Case {
    const char* name;
    bool inline_handlers;
    std::string method, path;
    size_t body;
    std::string want;
  } cases[] = {
      {"no body, inline", true, "GET", "/where", 0, "io"},
      {"small body, inline", true, "PUT", "/where", 1000, "io"},
      // A body too large to read ahead is streamed by the handler: a handler thread.
      {"large body, inline", true, "PUT", "/where", 300000, "handler"},
      {"non-blocking route, inline", true, "GET", "/nb", 0, "io"},
      {"no body, inline off", false, "GET", "/where", 0, "handler"},
      {"non-blocking route, inline off", false, "GET", "/nb", 0, "io"},
  };
  for (const auto& c : cases) {
    ServerOptions opts;
    opts.inline_handlers = c.inline_handlers;
    TestServer ts(std::make_shared<App>(), opts);
    auto where = [&ts](Context& ctx) {
      std::string body;
      if (ctx.Method() == "PUT") {
        auto b = ctx.Body(1 << 20);
        if (!b) return ctx.String(500, b.error().msg);
      }
      ctx.String(200, ts.server->OnIoThread() ? "io" : "handler");
    };
    ts.app->GET("/where", where);
    ts.app->PUT("/where", where);
    ts.app->Root().HandleNonBlocking("GET", "/nb", where);
    ts.Start();
    auto reply = c.method == "GET" ? Get(ts.port, c.path) : Put(ts.port, c.path, c.body);
    EXPECT_EQ(BodyOf(reply), c.want) << c.name << "\n" << reply;
  }
}

// One I/O thread: a handler blocked on it must hand its connections to another
// thread, whether it announced the wait or simply stalls.
TEST(Inline, BlockedHandlerDoesNotStallItsThread) {
  struct Case {
    const char* name;
    bool announce;
    bool spin;
  } cases[] = {{"announced with ScopedBlocking", true, false},
               {"not announced (the watcher notices)", false, false},
               {"busy on a CPU (the watcher notices)", false, true}};
  for (const auto& c : cases) {
    ServerOptions opts;
    opts.io_threads = 1;
    opts.inline_handlers = true;
    TestServer ts(std::make_shared<App>(), opts);
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    bool announce = c.announce, spin = c.spin;
    ts.app->GET("/block", [&entered, released, announce, spin](Context& ctx) {
      entered.set_value();
      if (announce) {
        concurrent::ScopedBlocking blocking;
        released.wait_for(std::chrono::seconds(20));
      } else if (spin) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (released.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < until) {
        }
      } else {
        released.wait_for(std::chrono::seconds(20));
      }
      ctx.String(200, "unblocked");
    });
    ts.app->GET("/quick", [&ts](Context& ctx) { ctx.String(200, ts.server->OnIoThread() ? "io" : "handler"); });
    ts.Start();
    auto blocked = std::async(std::launch::async, [&] { return Get(ts.port, "/block"); });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    // Several requests, one after another and at once, while the first thread waits.
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(BodyOf(Get(ts.port, "/quick")), "io") << c.name;
    std::vector<std::future<std::string>> many;
    for (int i = 0; i < 8; ++i) many.push_back(std::async(std::launch::async, [&] { return Get(ts.port, "/quick"); }));
    for (auto& m : many) EXPECT_EQ(BodyOf(m.get()), "io") << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << c.name;
    EXPECT_GE(ts.server->IoThreads(), 2) << c.name;
    release.set_value();
    EXPECT_EQ(BodyOf(blocked.get()), "unblocked") << c.name;
    // The lane goes on serving with its threads back in place.
    EXPECT_EQ(BodyOf(Get(ts.port, "/quick")), "io") << c.name;
  }
}

// The watcher's verdict on a thread past its time in one handler: waiting in the
// kernel or busy on a CPU stalls the lane; waiting for a CPU does not.
TEST(Inline, StallVerdictFromTheThreadsState) {
  using namespace std::chrono_literals;
  struct Case {
    char state;
    std::chrono::nanoseconds cpu;
    bool stalled;
  } cases[] = {{'S', 0ns, true},     {'D', 0ns, true},    {'R', 0ns, false},
               {'R', 1ms, false},    {'R', 2500us, true}, {'R', 20ms, true},
               {'?', 0ns, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(IoLanes::StalledThread(c.state, c.cpu), c.stalled) << c.state << " " << c.cpu.count();
  }
}

// Many handlers blocked at once on few I/O threads: each gets a thread, and the rest
// of the connections are still served; all finish once released.
TEST(Inline, ManyBlockedHandlersAtOnce) {
  ServerOptions opts;
  opts.io_threads = 2;
  opts.inline_handlers = true;
  TestServer ts(std::make_shared<App>(), opts);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> inside{0};
  ts.app->GET("/block", [&inside, released](Context& ctx) {
    ++inside;
    concurrent::ScopedBlocking blocking;
    released.wait_for(std::chrono::seconds(20));
    ctx.String(200, "done");
  });
  ts.app->GET("/quick", [](Context& ctx) { ctx.String(200, "quick"); });
  ts.Start();
  constexpr int kBlocked = 24;
  std::vector<std::future<std::string>> blocked;
  for (int i = 0; i < kBlocked; ++i)
    blocked.push_back(std::async(std::launch::async, [&] { return Get(ts.port, "/block"); }));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (inside.load() < kBlocked && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(inside.load(), kBlocked) << "every blocked handler got a thread";
  EXPECT_EQ(BodyOf(Get(ts.port, "/quick")), "quick");
  release.set_value();
  for (auto& b : blocked) EXPECT_EQ(BodyOf(b.get()), "done");
}

// A sleep is a blocking call: not allowed in a route declared non-blocking.
TEST(Inline, SleepOnNonBlockingRouteIsRefused) {
  concurrent::EnableBlockingChecks(true);
  ServerOptions opts;
  opts.inline_handlers = true;
  TestServer ts(std::make_shared<App>(), opts);
  ts.app->SetRecovery([](Context& c, std::string_view what, std::string_view) { c.String(500, std::string(what)); });
  ts.app->Root().HandleNonBlocking("GET", "/nb-sleeps", [](Context& c) {
    concurrent::SleepFor(std::chrono::milliseconds(1), {});
    c.String(200, "slept");
  });
  ts.app->GET("/sleeps", [](Context& c) {
    concurrent::SleepFor(std::chrono::milliseconds(1), {});
    c.String(200, "slept");
  });
  ts.Start();
  EXPECT_EQ(StatusOf(Get(ts.port, "/nb-sleeps")), 500);
  EXPECT_EQ(BodyOf(Get(ts.port, "/sleeps")), "slept");
}

// Keep-alive requests on one connection run one after another even when another
// thread took over the loop while one of them blocked.
TEST(Inline, PipelinedRequestsStayInOrderAcrossBlockingHandlers) {
  ServerOptions opts;
  opts.io_threads = 1;
  opts.inline_handlers = true;
  TestServer ts(std::make_shared<App>(), opts);
  ts.app->GET("/n/:i", [](Context& c) {
    if (c.Param("i") == "1") {
      concurrent::ScopedBlocking blocking;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    c.String(200, "r" + c.Param("i"));
  });
  ts.Start();
  std::string req;
  for (int i = 0; i < 4; ++i) req += "GET /n/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  req += "GET /n/9 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto out = RawExchange(ts.port, req);
  size_t pos = 0;
  for (const char* want : {"r0", "r1", "r2", "r3", "r9"}) {
    auto at = out.find(want, pos);
    ASSERT_NE(at, std::string::npos) << want << " missing or out of order:\n" << out;
    pos = at;
  }
}

// The CPUs of this process's mask, in order.
std::vector<int> ProcessCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

// Runs fn on a new thread allowed only the first `cpus` CPUs of this process (the
// test's other threads keep their mask); false when the process has fewer.
bool OnThreadWithCpus(size_t cpus, const std::function<void()>& fn) {
  const auto all = ProcessCpus();
  if (all.size() < cpus) return false;
  bool pinned = false;
  std::thread t([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t i = 0; i < cpus; ++i) CPU_SET(all[i], &set);
    pinned = pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
    if (pinned) fn();
  });
  t.join();
  return pinned;
}

// A server takes one lane a CPU it may run on (at most 8), not one a CPU of the
// machine: confined to a few CPUs (a cgroup cpuset, taskset), more lanes would only
// queue behind each other. io_threads, when set, stands.
TEST(Lanes, CountFromTheCpusTheProcessMayUse) {
  struct Case {
    int cpus, want;
  } defaults[] = {{-1, 1}, {0, 1}, {1, 1}, {3, 3}, {8, 8}, {16, 8}, {256, 8}};
  for (const auto& c : defaults) EXPECT_EQ(IoLanes::DefaultLanes(c.cpus), c.want) << c.cpus;

  struct Run {
    size_t cpus;
    int io_threads;
    int want;
  } runs[] = {{1, 0, 1}, {2, 0, 2}, {1, 3, 3}};
  for (const auto& r : runs) {
    int usable = -1, lanes = -1;
    bool ran = OnThreadWithCpus(r.cpus, [&] {
      usable = IoLanes::UsableCpus();
      Server s(std::make_shared<App>(), ServerOptions{.io_threads = r.io_threads});
      s.Start();
      lanes = s.IoThreads();  // one thread a lane until a handler blocks; none runs here
      s.Shutdown(std::chrono::milliseconds(0));
    });
    if (!ran) {
      ADD_FAILURE() << "could not confine a thread to " << r.cpus << " CPUs";
      continue;
    }
    EXPECT_EQ(usable, int(r.cpus));
    EXPECT_EQ(lanes, r.want) << r.cpus << " CPUs, io_threads " << r.io_threads;
  }
  // The whole mask of this process.
  EXPECT_EQ(IoLanes::UsableCpus(), int(ProcessCpus().size()));
}

// Each thread counts on its own line; a read sums the lines of the threads still
// running and the counts of those that ended, whose lines new threads take again.
TEST(Lanes, PathCountersSummedAcrossThreads) {
  auto& shards = PathCounterShards::Get();
  const RequestPathStats before = shards.Sum();
  // Threads that count and end, one after another: the second and later take the
  // line the first left.
  for (int i = 0; i < 5; ++i) {
    std::thread([] {
      PathCounters().requests.fetch_add(10, std::memory_order_relaxed);
      PathCounters().posts.fetch_add(1, std::memory_order_relaxed);
    }).join();
  }
  const size_t lines = shards.Lines();
  std::thread([] { PathCounters().requests.fetch_add(1, std::memory_order_relaxed); }).join();
  EXPECT_EQ(shards.Lines(), lines) << "an ended thread's line is taken again";
  // Threads still running when the counters are read, counting at once.
  constexpr int kLive = 6, kEach = 1000;
  std::promise<void> read;
  auto read_done = read.get_future().share();
  std::atomic<int> counted{0};
  std::vector<std::thread> live;
  for (int i = 0; i < kLive; ++i) {
    live.emplace_back([&counted, read_done] {
      for (int k = 0; k < kEach; ++k) {
        PathCounters().requests.fetch_add(1, std::memory_order_relaxed);
        PathCounters().posts.fetch_add(2, std::memory_order_relaxed);
      }
      counted.fetch_add(1);
      read_done.wait();
    });
  }
  while (counted.load() < kLive) std::this_thread::yield();
  const RequestPathStats during = shards.Sum();
  read.set_value();
  for (auto& t : live) t.join();
  const RequestPathStats after = shards.Sum();
  EXPECT_EQ(during.requests - before.requests, uint64_t(5 * 10 + 1 + kLive * kEach));
  EXPECT_EQ(during.posts - before.posts, uint64_t(5 + 2 * kLive * kEach));
  EXPECT_EQ(after.requests, during.requests) << "counts of ended threads are kept";
  EXPECT_EQ(after.posts, during.posts);
  EXPECT_EQ(GetRequestPathStats().requests, after.requests);
}

// Waits up to 20 s for cond; its last value.
bool Await(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

// With nothing to watch the lanes' watcher sleeps; the next handler wakes it, so a
// handler that stalls after a quiet spell still hands its lane to another thread.
TEST(Lanes, WatcherSleepsWhileIdleAndWakesForTheNextHandler) {
  boost::asio::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);
  IoLanes lanes({&ioc}, 4, "lanes-test");
  lanes.Start(std::make_shared<int>(0), [] {});
  ASSERT_TRUE(Await([&] { return lanes.WatcherAsleep(); })) << "an idle watcher sleeps";
  std::promise<void> entered, release, other;
  auto released = release.get_future().share();
  boost::asio::post(ioc, [&entered, released] {
    IoLanes::HandlerScope scope;
    entered.set_value();
    released.wait_for(std::chrono::seconds(20));  // stalls without announcing it
  });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  boost::asio::post(ioc, [&other] { other.set_value(); });
  EXPECT_EQ(other.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "another thread took the stalled thread's lane";
  EXPECT_FALSE(lanes.WatcherAsleep());
  release.set_value();
  work.reset();
  ioc.stop();
  lanes.Stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

// The handler pool's watcher sleeps too while no task is queued or running; a post
// wakes it, so a task queued behind one that stalls still gets a thread.
TEST(Lanes, PoolWatcherSleepsWhileIdleAndWakesForThePost) {
  HandlerPool pool(2, 4, 1, 0);  // one short task at a time, nobody spinning
  ASSERT_TRUE(Await([&] { return pool.WatcherAsleep(); })) << "an idle watcher sleeps";
  std::promise<void> entered, release, second;
  auto released = release.get_future().share();
  pool.Post([&entered, released] {
    entered.set_value();
    released.wait_for(std::chrono::seconds(20));  // stalls without announcing it
  });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  pool.Post([&second] { second.set_value(); });
  EXPECT_EQ(second.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the task behind the stalled one ran";
  release.set_value();
  pool.Stop(std::chrono::seconds(5));
}

}  // namespace
}  // namespace tvl::web
