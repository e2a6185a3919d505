// What a server leaves behind when it stops, and applications built from modules
// and swapped in while requests run.
#include <dirent.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/web/client.h"
#include "common/web/modules.h"
#include "common/web/tests/test_util.h"
#include "common/sutils/testing/wait.h"

namespace tvl::web {
namespace {

using testing::BodyOf;
using testing::RawExchange;
using testing::TestServer;

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

using sutils::testing::WaitUntil;

// A server stopped with an idle keep-alive connection open and a handler still
// running past the deadline frees its application, its sessions and its
// descriptors once that handler returns.
TEST(Lifetime, StoppedServerFreesEverythingItMade) {
  const int before = OpenDescriptors();
  for (int round = 0; round < 2; ++round) {
    auto app = std::make_shared<App>();
    std::weak_ptr<App> weak = app;
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    app->GET("/hold", [&entered, released](Context& c) {
      entered.set_value();
      released.wait_for(std::chrono::seconds(20));
      c.String(200, "late");
    });
    app->GET("/ok", [](Context& c) { c.String(200, "ok"); });
    std::future<std::string> held;
    int idle = -1;
    {
      TestServer ts(app);
      ts.Start();
      app.reset();
      idle = testing::Dial(ts.port);
      ASSERT_TRUE(testing::SendAll(idle, "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
      char buf[256];
      ASSERT_GT(recv(idle, buf, sizeof buf, 0), 0);
      held = std::async(std::launch::async, [port = ts.port] {
        return RawExchange(port, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
      });
      ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
      ts.server->Shutdown(std::chrono::milliseconds(0));
    }  // the server object is gone; its handler still runs
    EXPECT_FALSE(weak.expired()) << "the running handler's application must stay alive";
    release.set_value();
    held.get();
    close(idle);
    EXPECT_TRUE(WaitUntil([&] { return weak.expired(); })) << "round " << round;
  }
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= before; }))
      << "descriptors before " << before << ", now " << OpenDescriptors();
}

ModuleRegistry TestModules() {
  ModuleRegistry reg;
  reg.Register("hello", [](const nlohmann::json& cfg, App& app) -> Status {
    if (!cfg.is_object() || !cfg.contains("text") || !cfg["text"].is_string()) return Err("\"text\" is required");
    app.GET("/hello", [text = cfg["text"].get<std::string>()](Context& c) { c.String(200, text); });
    return Ok();
  });
  reg.Register("dav", [](const nlohmann::json&, App& app) -> Status {
    app.Group("/dav").AnyMethod("/*path", {[](Context& c) { c.String(200, c.Method()); }});
    return Ok();
  });
  return reg;
}

// Start and Shutdown called at once from two threads, in either order: whatever
// wins, both return, the server ends stopped (its port refuses connections), a
// second Shutdown and Wait return, and nothing it made outlives it.
TEST(Lifetime, StartAndShutdownOnTwoThreadsAtOnce) {
  const int before = OpenDescriptors();
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    auto app = std::make_shared<App>();
    std::weak_ptr<App> weak = app;
    app->GET("/ok", [](Context& c) { c.String(200, "ok"); });
    int port = 0;
    {
      ServerOptions opts;
      opts.io_threads = 2;
      opts.handler_threads = 2;
      Server srv(app, opts);
      auto p = srv.Listen("127.0.0.1", 0);
      ASSERT_TRUE(p.has_value()) << p.error().msg;
      port = *p;
      std::atomic<int> ready{0};
      auto go = [&] {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
      };
      // Alternate which call is made first once both threads are ready.
      std::thread a([&] {
        go();
        if (round % 2) std::this_thread::yield();
        srv.Start();
      });
      std::thread b([&] {
        go();
        if (round % 2 == 0) std::this_thread::yield();
        srv.Shutdown(std::chrono::milliseconds(200));
      });
      a.join();
      b.join();
      srv.Shutdown();
      srv.Wait();
      EXPECT_EQ(testing::Dial(port), -1) << "the listener of a stopped server still accepts";
    }
    app.reset();
    EXPECT_TRUE(WaitUntil([&] { return weak.expired(); })) << "a stopped server keeps its application";
  }
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= before; }))
      << "descriptors before " << before << ", after " << OpenDescriptors();
}

TEST(Modules, ConfigurationErrorsNameTheEntry) {
  ModuleRegistry reg = TestModules();
  EXPECT_THROW(reg.Register("hello", [](const nlohmann::json&, App&) { return Ok(); }), std::logic_error);
  struct Case {
    std::string name;
    nlohmann::json config;
    std::string error;  // "" = builds
  } cases[] = {
      {"two modules", nlohmann::json::parse(R"([{"module":"hello","config":{"text":"a"}},{"module":"dav"}])"), ""},
      {"not an array", nlohmann::json::parse(R"({"module":"hello"})"), "must be an array"},
      {"unknown module", nlohmann::json::parse(R"([{"module":"dav"},{"module":"nope"}])"),
       "modules[1]: unknown module \"nope\""},
      {"entry without a name", nlohmann::json::parse(R"([{"config":{}}])"), "modules[0]: \"module\" must name"},
      {"bad settings", nlohmann::json::parse(R"([{"module":"hello","config":{"text":1}}])"),
       "modules[0] hello: \"text\" is required"},
      {"one route twice", nlohmann::json::parse(R"([{"module":"dav"},{"module":"dav"}])"), "modules[1] dav:"},
  };
  for (const auto& c : cases) {
    auto app = reg.Build(c.config);
    if (c.error.empty()) {
      EXPECT_TRUE(app.has_value()) << c.name << ": " << app.error().msg;
    } else {
      ASSERT_FALSE(app.has_value()) << c.name;
      EXPECT_NE(app.error().msg.find(c.error), std::string::npos) << c.name << ": " << app.error().msg;
    }
  }
}

// Applications built from modules are swapped in while clients keep asking: every
// request is answered by one whole application or the other, none fails.
TEST(Modules, SwappedInUnderLoadWithoutAFailedRequest) {
  ModuleRegistry reg = TestModules();
  auto config = [](const std::string& text) {
    return nlohmann::json::array({{{"module", "hello"}, {"config", {{"text", text}}}}, {{"module", "dav"}}});
  };
  auto first = reg.Build(config("one"));
  ASSERT_TRUE(first.has_value());
  TestServer ts(*first);
  ts.Start();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, ones{0}, twos{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      Client client;
      while (!stop) {
        ClientRequest req;
        req.url = ts.URL("/hello");
        auto r = client.Do(req);
        std::string body = r && (*r)->Status() == 200 ? (*r)->ReadAll().value_or("") : "";
        if (body == "one") ++ones;
        else if (body == "two") ++twos;
        else ++failures;
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    auto next = reg.Build(config(i % 2 ? "one" : "two"));
    ASSERT_TRUE(next.has_value());
    ts.server->SetApp(*next);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A configuration that does not build changes nothing.
  ASSERT_FALSE(reg.Build(nlohmann::json::parse(R"([{"module":"nope"}])")).has_value());
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(ones.load(), 0);
  EXPECT_GT(twos.load(), 0);
  EXPECT_EQ(BodyOf(RawExchange(ts.port, "PROPFIND /dav/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
            "PROPFIND");
}

}  // namespace
}  // namespace tvl::web
