#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "common/db/testing/pg_env.h"
#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "common/sutils/testing/ports.h"
#include "common/sutils/testing/wait.h"
#include "common/web/client.h"
#include "common/web/start.h"
#include "sdk/app.h"
#include "sdk/entry.h"
#include "sdk/testing/services.h"
#include "sdk/testing/stand_in.h"
#include "sdk/utils/utils.h"

extern char** environ;

namespace tvl::sdk {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using sutils::testing::WaitUntil;

// The app's record comes from a stand-in of the OS service's route; NATS and the
// database are real. The sandbox root is the shared database's (no file of the
// appliance is ever touched).
class WebServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(db::testing::SharedPg(), nullptr) << db::testing::SharedPgError();
    ASSERT_NE(testing::SharedNats(), nullptr);
    ASSERT_FALSE(sutils::RootPrefix().empty());
  }
  void SetUp() override {
    port_ = sutils::testing::FreeServerPort();
    ASSERT_TRUE(os_.Start());
    env_.Set("TARVELLE_OS_LISTEN", os_.Address());
    env_.Set("NATS_PORT", std::to_string(testing::SharedNats()->port()));
    env_.Set("APPCODE", "films");
    SetInfo("127.0.0.1:" + std::to_string(port_), "");
  }
  void TearDown() override {
    if (auto app = GetApp()) app->Destroy();
    detail::SetApp(nullptr);
  }
  void SetInfo(const std::string& addr, const std::string& dsn) {
    os_.SetRecord("films", json{{"appCode", "films"}, {"appAddr", addr}, {"appDSN", dsn}});
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  struct Reply {
    int status = 0;
    std::string type, body;
  };
  Reply Fetch(const std::string& method, const std::string& path) {
    web::ClientRequest r;
    r.method = method;
    r.url = URL(path);
    r.read_timeout = 20s;
    auto res = client_.Do(std::move(r));
    if (!res) return {};
    Reply out{(*res)->Status(), (*res)->ResponseHeaders().Get("Content-Type"), ""};
    if (auto b = (*res)->ReadAll()) out.body = *b;
    return out;
  }
  // Serves the app on a task; stopped at the end of the test.
  std::future<std::string> Serve(std::shared_ptr<AppStruct> app) {
    auto f = std::async(std::launch::async, [app] {
      try {
        app->StartWebServer();
      } catch (const utils::StartupError& e) {
        return std::string(e.what());
      }
      return std::string();
    });
    EXPECT_TRUE(WaitUntil([&] { return Fetch("HEAD", "/health").status == 200; }, 20s));
    return f;
  }

  int port_ = 0;
  testing::ScopedEnvironment env_;
  testing::AppRoutes os_;
  web::Client client_;
};

TEST_F(WebServerTest, HealthAndIcon) {
  auto app = NewApp();
  auto served = Serve(app);
  auto health = Fetch("HEAD", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_TRUE(health.body.empty());

  namespace fs = std::filesystem;
  const std::string icon = sutils::RootPath("/tarvelle/app/miniapp/static/films/icon.png");
  fs::remove_all(fs::path(icon).parent_path());
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  struct Case {
    std::string name;
    std::function<void()> lay;
    std::string msg;  // "" for the file's bytes
  } cases[] = {
      {"missing", [] {}, "no icon"},
      {"a folder", [&] { fs::create_directories(icon); }, "no icon"},
      {"empty", [&] {
         fs::remove_all(icon);
         std::ofstream(icon, std::ios::binary);
       },
       "read icon error"},
      {"a file", [&] { std::ofstream(icon, std::ios::binary) << png; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.lay();
    auto r = Fetch("GET", "/icon");
    EXPECT_EQ(r.status, 200);
    if (c.msg.empty()) {
      EXPECT_EQ(r.body, png);
    } else {
      EXPECT_EQ(json::parse(r.body, nullptr, false), json({{"code", "A00500"}, {"data", nullptr}, {"msg", c.msg}}));
    }
  }
  fs::remove_all(fs::path(icon).parent_path());
  web::RequestStop();
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(served.get(), "");
}

// SIGTERM while a request is in flight: the app is destroyed first (its pool closed,
// its file events unsubscribed) and the request still finishes; then the server ends.
TEST_F(WebServerTest, TerminationDestroysTheAppThenLetsRequestsFinish) {
  SetInfo("127.0.0.1:" + std::to_string(port_), db::testing::SharedPg()->BouncerConninfo());
  auto app = NewApp();
  std::vector<ability::PreferOptions> prefs(1);
  prefs[0].MediaType = "video";
  prefs[0].FileEventType = 1;
  prefs[0].Handler = [](const dto::FileEvent& ev) { return ability::ConsumeResult{1, ev.UFI}; };
  app->WithFileEventMonitor(prefs);
  std::promise<void> entered;
  std::atomic<bool> pool_closed_before_reply{false}, unsubscribed_before_reply{false};
  app->Server()->GET("/slow", [&, app](web::Context& c) {
    entered.set_value();
    std::this_thread::sleep_for(1500ms);
    pool_closed_before_reply = !app->DB()->Query("SELECT 1").has_value();
    unsubscribed_before_reply = !app->Ability->fem->Subscribed();
    c.String(200, "finished");
  });
  auto served = Serve(app);
  ASSERT_TRUE(app->DB()->Query("SELECT 1").has_value());
  auto slow = std::async(std::launch::async, [&] { return Fetch("GET", "/slow"); });
  ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
  ::kill(::getpid(), SIGTERM);
  ASSERT_EQ(served.wait_for(15s), std::future_status::ready) << "ended within the 10 s of the stop";
  EXPECT_EQ(served.get(), "");
  auto r = slow.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "finished");
  EXPECT_TRUE(pool_closed_before_reply.load());
  EXPECT_TRUE(unsubscribed_before_reply.load());
  auto nc = app->NC();
  auto got = nc.Request("films_event", "{}", {{"eventCode", prefs[0].ParseToEventCode("films")}}, 3s);
  EXPECT_EQ(got.kind, natsasync::RequestOutcome::kFailed) << "no subscriber left";
}

TEST_F(WebServerTest, ABuiltAppHasNoWebServer) {
  AppStruct built;
  built.Ability = std::make_shared<sdk::Ability>();
  EXPECT_THROW(built.StartWebServer(), utils::StartupError);
}

// A listener of this test on 127.0.0.1, held for the test.
int Hold(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs the example app as its supervisor does, with this test's stand-in and NATS; its
// exit status and standard output.
sutils::CmdOutput RunExample(const std::string& os_addr) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("TARVELLE_ROOT=" + sutils::RootPrefix());
  env.push_back("APPCODE=films");
  env.push_back("TARVELLE_OS_LISTEN=" + os_addr);
  env.push_back("NATS_PORT=" + std::to_string(testing::SharedNats()->port()));
  auto cmd = sutils::WithTimeout(sutils::Cmd(std::string(std::getenv("TARVELLE_BUILD_DIR")) + "/bin/sdk-example"), 60s);
  cmd.env = env;
  return sutils::RunCmdWithRes(std::move(cmd));
}

// The example app, as its supervisor runs it: an address it cannot listen on ends it
// with status 1 and the reason on its standard output, so the supervisor starts it
// again (it never waits without a server, and never kills the port's holder).
TEST_F(WebServerTest, AnAddressThatCannotBeListenedOnEndsTheAppWithStatus1) {
  const int held = Hold(port_);
  ASSERT_GE(held, 0);
  struct Case {
    std::string addr, want;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(port_), "端口 " + std::to_string(port_) + " 超时未释放, 启动失败"},
      {"192.0.2.1:" + std::to_string(port_), "监听失败: "},  // not an address of this machine
      {"nonsense", "监听失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    SetInfo(c.addr, "");
    auto r = RunExample(os_.Address());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status.error().msg, "exit status 1") << r.out << r.err;
    EXPECT_NE(r.out.find("level=fatal msg=\"" + c.want), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[FileEventMonitor] ability is supported"), std::string::npos) << r.out;
  }
  ::close(held);
}

// A registration the OS service refuses ends the app's start the same way, before it
// serves.
TEST_F(WebServerTest, ARefusedRegistrationEndsTheAppWithStatus1) {
  os_.SetRegisterAnswer("A00500", "app不存在");
  auto r = RunExample(os_.Address());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().msg, "exit status 1") << r.out << r.err;
  EXPECT_NE(r.out.find("level=fatal msg=\"app不存在\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ability is supported"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tvl::sdk
