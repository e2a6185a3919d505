/*
 * Tests the HTTP server over real sockets, and two helpers directly: reading the listen address
 * and masking request targets for the log. The parameterised fixture runs a server on a background
 * thread for each way of starting it, waits until it answers and stops it in TearDown, so test
 * bodies just send requests. The shutdown test forks instead, because it signals a whole process
 * and checks its exit status. The listen address travels through a process-wide environment
 * variable, so it has to be set before a server starts.
 */
#include "os/cmd/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <signal.h>
#include <sys/wait.h>

#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/log/log.h"
#include "common/sutils/root.h"
#include "common/web/start.h"
#include "os/cmd/i18n.h"
#include "os/cmd/routes.h"
#include "os/cmd/tests/test_util.h"
#include "os/internal/osservice/container.h"
#include "os/internal/osservice/testing/fakes.h"
#include "os/internal/pkg/log/log.h"

namespace tvl::cmd {
namespace {

// Background start-up tasks of the container may still log while the test process
// exits: the default logger is kept alive past static destruction.
const bool kLoggerKept = (::tvl::log::KeepDefaultLoggerUntilExit(), true);

using namespace testutil;
using ::testing::HasSubstr;

// Routes that only tests add, to reach the guard and the body reader.
void AddTestRoutes(web::App& app) {
  auto& g = app.Group("/os/t");
  g.GET("/crash", [](web::Context&) { throw std::runtime_error("handler exploded"); });
  g.GET("/crash-after-stop", [](web::Context& c) {
    // The reply is written and Abort called before the throw; this order separates the route from
    // "/crash", which throws with no reply chosen.
    c.JSON(200, {{"code", "A00200"}, {"data", "kept"}, {"msg", "ok"}});
    c.Abort();
    throw std::runtime_error("late crash");
  });
  g.POST("/json", [](web::Context& c) {
    // The limit is 65536 bytes. Malformed and oversized bodies both come back as an error value
    // here, so one branch answers them with code A00400.
    auto body = c.ReadJSON(1 << 16);
    if (!body) {
      c.JSON(200, {{"code", "A00400"}, {"data", nullptr}, {"msg", body.error().Text()}});
      return;
    }
    c.JSON(200, {{"code", "A00200"}, {"data", *body}, {"msg", "ok"}});
  });
  g.GET("/slow", [](web::Context& c) {
    // Long enough for the shutdown test to send SIGTERM 300 ms after the request and still have
    // about 1200 ms of handler time left.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    c.JSON(200, {{"code", "A00200"}, {"data", "slow done"}, {"msg", "ok"}});
  });
}

enum class Road { kNormal, kFactory, kCombine };
void PrintTo(Road r, std::ostream* os) { *os << (r == Road::kNormal ? "Normal" : r == Road::kFactory ? "Factory" : "Combine"); }

class ServerTest : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    port_ = FreePort();
    scoped_root_.emplace(root_.path());
    InitCatalogues();
    // Set before the server thread exists: the server must find the port there, and changing the
    // environment while another thread reads it is a data race.
    setenv(std::string(kListenSetting).c_str(), ("127.0.0.1:" + std::to_string(port_)).c_str(), 1);
    // GetParam is read on the test thread and captured by value. The start functions block while
    // serving, so the future becomes ready when the server has stopped.
    done_ = std::async(std::launch::async, [road = GetParam()] {
      switch (road) {
        case Road::kNormal: StartNormalServeHttp(AddTestRoutes); break;
        case Road::kFactory: StartFactoryServeHttp(AddTestRoutes); break;
        case Road::kCombine: StartCombineServeHttp(AddTestRoutes); break;
      }
    });
    // A failure here skips the test body, but TearDown still runs and stops the server.
    ASSERT_TRUE(WaitReady(port_)) << "server did not come up";
  }
  void TearDown() override {
    web::RequestStop();
    // The bounded wait reports a hang as a failure with a message. wait_for does not rethrow, so
    // an exception from the server thread also counts as ready.
    ASSERT_EQ(done_.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "server did not stop";
  }
  // Members are destroyed in reverse order: the future first, whose destructor waits for the
  // server thread, then the scoped root, then the directory, so the server never outlives its
  // root.
  TempRoot root_;
  std::optional<sutils::ScopedRoot> scoped_root_;
  int port_ = 0;
  std::future<void> done_;
};

TEST_P(ServerTest, ReadyProbeAnswersHeadOnly) {
  RawReply r = Request(port_, "HEAD", "/os/status/ready");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  RawReply get = Request(port_, "GET", "/os/status/ready", "Accept-Language: en-US\r\n");
  EXPECT_EQ(get.status, 405) << "only HEAD is registered";
  EXPECT_NE(get.head.find("\r\nAllow: HEAD\r\n"), std::string::npos) << get.head;
  EXPECT_EQ(Code(Json(get)), "A00405") << get.body;
  // The English text depends on the Accept-Language header sent with this request.
  EXPECT_EQ(Json(get).value("msg", ""), "This request method is not allowed on this path");
  RawReply nf = Request(port_, "GET", "/os/disk/no/such/route");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(Json(nf), nlohmann::json({{"code", "A00404"}, {"data", nullptr}, {"msg", "not found"}})) << nf.body;
  // The alert hook is served at the root on the normal road only; an empty batch
  // changes nothing.
  RawReply hook = Request(port_, "POST", "/api/v2/alerts", "Content-Type: application/json\r\n", "[]");
  EXPECT_EQ(hook.status, GetParam() == Road::kNormal ? 200 : 404);
  if (GetParam() == Road::kNormal) {
    EXPECT_EQ(hook.body, "");
  } else {
    EXPECT_EQ(Code(Json(hook)), "A00404") << hook.body;
  }
}

TEST_P(ServerTest, CrashingHandlerIsAnsweredInTheRequestLanguageAndServerSurvives) {
  // Together the rows fix the precedence: the lang query parameter beats the Accept-Language
  // header, and Chinese is the default when neither is given.
  struct Case {
    const char* target;
    const char* headers;
    const char* msg;
  } cases[] = {
      {"/os/t/crash", "", "服务内部错误"},
      {"/os/t/crash", "Accept-Language: en-US,en;q=0.9\r\n", "Internal server error"},
      {"/os/t/crash?lang=en-US", "", "Internal server error"},
      {"/os/t/crash?lang=zh-CN", "Accept-Language: en-US\r\n", "服务内部错误"},
  };
  for (const auto& c : cases) {
    RawReply r = Request(port_, "GET", c.target, c.headers);
    // The crash shows in the envelope's code, A00500, while the HTTP status stays 200.
    ASSERT_EQ(r.status, 200) << c.target << " " << c.headers;
    // With exceptions turned off, bad JSON gives a discarded value, so the next check can print
    // the body.
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.body;
    EXPECT_EQ(j, nlohmann::json({{"code", "A00500"}, {"data", nullptr}, {"msg", c.msg}})) << c.target;
  }
  // A crash after the handler chose its reply and stopped keeps that reply.
  RawReply kept = Request(port_, "GET", "/os/t/crash-after-stop");
  EXPECT_THAT(kept.body, HasSubstr("\"kept\"")) << kept.status << " " << kept.head;
  EXPECT_EQ(Request(port_, "HEAD", "/os/status/ready").status, 200);
}

TEST_P(ServerTest, BadInputGetsACleanAnswer) {
  // Malformed JSON bodies reach the handler as an error, which answers its envelope.
  for (const char* body : {"{", "{\"a\":}", "[1,2", "\xff\xfe", "nul"}) {
    RawReply r = Request(port_, "POST", "/os/t/json", "Content-Type: application/json\r\n", body);
    ASSERT_EQ(r.status, 200) << body;
    EXPECT_EQ(nlohmann::json::parse(r.body)["code"], "A00400") << body;
  }
  // "<", ">" and "&" are written as they are; an extra key is accepted.
  RawReply ok = Request(port_, "POST", "/os/t/json", "", R"({"s":"<a&b>","extra":1})");
  // The raw text is searched because parsing would turn an escaped "<" back into the same
  // character and hide the difference.
  EXPECT_THAT(ok.body, HasSubstr(R"("s":"<a&b>")"));
  // A body larger than the handler's limit.
  RawReply big = Request(port_, "POST", "/os/t/json", "", std::string(1 << 17, ' '));
  EXPECT_TRUE(big.status == 200 || big.status == 413) << big.status;
  if (big.status == 200) { EXPECT_EQ(nlohmann::json::parse(big.body)["code"], "A00400"); }
  // Oversized header block and garbage request lines: a 4xx or a closed
  // connection, never a crash.
  RawReply huge = Request(port_, "GET", "/os/status/ready", "X-Big: " + std::string(200 << 10, 'a') + "\r\n");
  // Status 0 stands for a connection that closed without a reply.
  EXPECT_TRUE(huge.status == 0 || (huge.status >= 400 && huge.status < 500)) << huge.status;
  RawReply junk = RawExchange(port_, "\x16\x03\x01 garbage\r\n\r\n", std::chrono::seconds(5));
  EXPECT_TRUE(junk.status == 0 || (junk.status >= 400 && junk.status < 500)) << junk.status;
  EXPECT_EQ(Request(port_, "HEAD", "/os/status/ready").status, 200) << "server still serves";
}

INSTANTIATE_TEST_SUITE_P(Roads, ServerTest, ::testing::Values(Road::kNormal, Road::kFactory, Road::kCombine),
                         [](const auto& info) {
                           // The returned words become test name suffixes, so they must be unique
                           // and contain no spaces or punctuation.
                           switch (info.param) {
                             case Road::kNormal: return "Normal";
                             case Road::kFactory: return "Factory";
                             default: return "Combine";
                           }
                         });

TEST(ListenAddressTest, ReadsTheSettingAndRefusesBadValues) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* host;   // nullptr: refused
    int port;
  } cases[] = {
      {nullptr, "127.0.0.1", 40000},     {"", "127.0.0.1", 40000},           {"0.0.0.0:40000", "0.0.0.0", 40000},
      {"127.0.0.1:41234", "127.0.0.1", 41234}, {"[::1]:40000", "::1", 40000}, {"nonsense", nullptr, 0},
      {"127.0.0.1:99999", nullptr, 0},   {"127.0.0.1:0", nullptr, 0},        {"127.0.0.1:4x", nullptr, 0},
  };
  for (const auto& c : cases) {
    if (c.value) setenv(std::string(kListenSetting).c_str(), c.value, 1);
    else unsetenv(std::string(kListenSetting).c_str());
    auto a = GetListenAddress();
    const char* what = c.value ? c.value : "(unset)";
    if (!c.host) {
      ASSERT_FALSE(a.has_value()) << what;
      // The error has to name the setting, so that whoever reads it knows which variable to
      // correct.
      EXPECT_NE(a.error().msg.find(kListenSetting), std::string::npos) << a.error().msg;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << what << ": " << a.error().msg;
    EXPECT_EQ(a->host, c.host) << what;
    EXPECT_EQ(a->port, c.port) << what;
  }
  unsetenv(std::string(kListenSetting).c_str());
}

// SIGTERM while a slow request runs: the clean-up runs (the container's handlers
// are destroyed), the request still gets its answer, and the process exits.
TEST(ServerShutdownTest, SigtermLetsTheSlowRequestFinishAfterTheCleanUp) {
  TempRoot root;
  sutils::ScopedRoot scoped_root(root.path());  // the forked server's root
  int port = FreePort();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Set after the fork, so the parent's environment stays unchanged.
    setenv(std::string(kListenSetting).c_str(), ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    log::InitServiceLog();
    auto j = std::make_shared<osservice::fakes::Journal>();
    osservice::fakes::FakeOptions destroy_marks;
    std::string marker = root.path() + "/destroyed";
    // The callback is asked for options by name and marks just "sqlite". The path is captured by
    // value because the destroy hook runs later, during the clean-up.
    osservice::InitTvlServiceWith(osservice::fakes::FakeProviders(j, [marker](const std::string& n) {
      osservice::fakes::FakeOptions o;
      if (n == "sqlite") o.on_destroy = [marker] { std::ofstream(marker) << "yes"; };
      return o;
    }));
    StartNormalServeHttp(AddTestRoutes);
    // _exit skips destructors and exit handlers, so log lines still buffered would be lost, and
    // the parent reads that log.
    spdlog::default_logger_raw()->flush();
    ::_exit(0);
  }
  ASSERT_TRUE(WaitReady(port)) << "child server did not come up";
  auto slow = std::async(std::launch::async, [port] { return Request(port, "GET", "/os/t/slow"); });
  // Gives the request time to reach its handler before the signal.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  RawReply r = slow.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("slow done"));
  int status = -1;
  // WNOHANG makes waitpid return 0 while the child runs, so this polls for up to 15 seconds
  // instead of blocking forever.
  bool exited = WaitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(15));
  // The child is killed and reaped before the assertion below can leave the test, so no server
  // stays behind.
  if (!exited) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(exited) << "process did not exit after SIGTERM";
  // A process ended by the signal itself would fail WIFEXITED; this requires a return from the
  // serve call and a normal exit.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(root.Read("/destroyed"), "yes");
  std::string logtext = root.OsLog();
  EXPECT_THAT(logtext, HasSubstr("执行退出清理逻辑..."));
  EXPECT_THAT(logtext, HasSubstr("完成退出清理逻辑..."));
}

TEST(LoggedTargetTest, CutsPathsAndHidesQueryValues) {
  const std::string long_path = "/os/" + std::string(16 * 1024, 'a');
  struct Case {
    std::string target;
    std::string want;
  };
  // In the long-path row "/os/" already takes 4 characters, so kMaxLoggedPath - 4 letters fill the
  // limit exactly before the dots. A key without a value stays as it is, and a lone "?" is
  // dropped.
  const Case cases[] = {
      {"/os/no/such/route", "/os/no/such/route"},
      {"/os/x?token=s3cret&page=2", "/os/x?token=***&page=***"},
      {"/os/x?flag", "/os/x?flag"},
      {"/os/x?", "/os/x"},
      {long_path + "?password=hunter2", "/os/" + std::string(kMaxLoggedPath - 4, 'a') + "...?password=***"},
      {"/os/x?" + std::string(100, 'k') + "=v", "/os/x?" + std::string(kMaxLoggedKey, 'k') + "=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoggedTarget(c.target), c.want) << c.target.substr(0, 60);
  std::string many = "/os/x?";
  for (int i = 0; i < 100; ++i) many += "k=" + std::to_string(i) + "&";
  const std::string logged = LoggedTarget(many);
  EXPECT_TRUE(logged.ends_with("&...")) << logged;
  // Values such as 1 and 10 to 19 would show up as "=1" if one slipped through unmasked.
  EXPECT_EQ(logged.find("=1"), std::string::npos) << "no value is logged";
}

}  // namespace
}  // namespace tvl::cmd
