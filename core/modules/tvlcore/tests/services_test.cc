// The core's start-up services in one process: the mode listener, the update tool's
// client, and a message bus that is absent at start and joined once it comes (one
// error line, tries again with a growing pause, then the durable consumer runs).
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "common/kuputils/kuputils.h"
#include "common/natsasync/testing/nats_server.h"
#include "common/osentity/system_mode.h"
#include "common/sutils/root.h"
#include "common/sutils/testing/ports.h"
#include "common/web/modserver/tests/helpers.h"
#include "common/web/server.h"
#include "core/internal/log/log.h"
#include "core/internal/tarvehttp/request.h"
#include "core/modules/tvlcore/pkg/coreasync/coreasync.h"
#include "core/modules/tvlcore/tvlcore.h"

namespace tvl::core::tvlcore {
namespace {

using namespace std::chrono_literals;

// Keeps the core log's lines.
struct LogLines : log::LineSink {
  std::mutex* mu;
  std::vector<std::string>* lines;
  void Write(std::string_view e) override {
    std::lock_guard lk(*mu);
    lines->emplace_back(e);
  }
};

// A stand-in of the update tool's service: records the commands it is sent.
struct KupStandIn {
  std::mutex mu;
  std::vector<std::string> got;
  std::shared_ptr<web::App> app = std::make_shared<web::App>();
  web::Server server{app};
  int port = 0;
  KupStandIn() {
    app->POST("/restart", [this](web::Context& c) {
      {
        std::lock_guard lk(mu);
        got.push_back(c.Path() + "?" + c.RawQuery());
      }
      c.JSON(200, {{"code", "A00200"}, {"data", nullptr}, {"msg", ""}});
    });
    auto p = server.Listen("127.0.0.1", sutils::testing::FreeServerPort());
    EXPECT_TRUE(p);
    port = p ? *p : 0;
    server.Start();
  }
  ~KupStandIn() { server.Shutdown(1s); }
};

struct ServicesTest : ::testing::Test {
  web::modserver::testing::TempDir dir;
  std::unique_ptr<sutils::ScopedRoot> root;
  std::mutex mu;
  std::vector<std::string> lines;
  std::unique_ptr<log::LineSink> saved_sink;

  // Events that reach the consumer.
  std::condition_variable cv;
  std::vector<std::string> spaces;

  void SetUp() override {
    root = std::make_unique<sutils::ScopedRoot>(dir.path);
    // The initial mode: the application layer stays down, the consumer still runs.
    std::ofstream(dir.path / "tarvelle-mode") << "2";
    auto sink = std::make_unique<LogLines>();
    sink->mu = &mu;
    sink->lines = &lines;
    saved_sink = log::Core().SetSink(std::move(sink));
    // No OS service: the start notice goes nowhere (also the notices still on their
    // way after a test ended, so this is never put back).
    tarvehttp::OSSettings os = tarvehttp::GetOSSettings();
    os.base_url = "http://127.0.0.1:" + std::to_string(sutils::testing::FreeServerPort());
    tarvehttp::SetOSSettings(os);
    coreasync::Hooks h;
    h.init_new_spaces = [this](const std::vector<coreasync::UGN>& s) -> Status {
      std::lock_guard lk(mu);
      for (const auto& u : s) spaces.push_back(u.Namespace);
      cv.notify_all();
      return Ok();
    };
    h.sync = [] {};
    coreasync::SetHooks(h);
  }
  void TearDown() override {
    coreasync::SetHooks({});
    log::Core().SetSink(std::move(saved_sink));
    ::unsetenv(kuputils::kAddressEnv);
    root.reset();
  }
  int Count(std::string_view part) {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  template <class P>
  bool WaitFor(P pred, std::chrono::seconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }
};

TEST_F(ServicesTest, BusAbsentAtStartIsJoinedOnceItComes) {
  KupStandIn kup;
  ::setenv(kuputils::kAddressEnv, ("127.0.0.1:" + std::to_string(kup.port)).c_str(), 1);
  natsasync::testing::NatsServer nats;  // its port is chosen, nothing listens yet
  BusSettings bs;
  bs.url = nats.url();
  bs.retry_first = 20ms;
  bs.retry_max = 100ms;
  bs.bus.fetch_wait = 100ms;
  Services s = DefaultServices(bs);
  s.init();

  // Served from memory for the rest of the process.
  ASSERT_NE(osentity::ModeListener, nullptr);
  EXPECT_EQ(osentity::ModeListener->GetSystemMode(), osconst::kModeInitial);
  // The update tool is reached through the shared client.
  EXPECT_TRUE(kuputils::Handler()->RestartTarvelle());
  {
    std::lock_guard lk(kup.mu);
    ASSERT_EQ(kup.got.size(), 1u);
    EXPECT_EQ(kup.got[0], "/restart?username=init");
  }

  // No bus yet: one error line, however often it is tried again.
  EXPECT_FALSE(BusConn());
  EXPECT_FALSE(coreasync::Running());
  ASSERT_TRUE(WaitFor([&] { return Count("getNats err: ") == 1; }));
  std::this_thread::sleep_for(300ms);  // several more tries
  EXPECT_EQ(Count("getNats err: "), 1);

  ASSERT_TRUE(nats.Start());
  ASSERT_TRUE(WaitFor([] { return coreasync::Running(); })) << "the consumer never subscribed";
  EXPECT_TRUE(BusConn());
  EXPECT_EQ(Count("message bus connected after"), 1);

  // The durable consumer hears the core's events.
  auto c = natsasync::Connect(nats.url(), 5s);
  ASSERT_TRUE(c);
  auto pub = natsasync::AsyncHandler::Create(c->get());
  ASSERT_TRUE(pub);
  ASSERT_TRUE((*pub)->PublishAsyncEventRaw(natsasync::kCoreConsumer, natsasync::kEventGroupSpaceAdd, R"("space_00f")"));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return !spaces.empty(); }));
    EXPECT_EQ(spaces, std::vector<std::string>{"space_00f"});
  }

  s.destroy();
  EXPECT_FALSE(coreasync::Running());
  EXPECT_FALSE(BusConn());
}

// A shutdown while the bus is still away ends the tries at once, whatever the pause.
TEST_F(ServicesTest, ShutdownEndsTheTriesOfAnAbsentBus) {
  BusSettings bs;
  bs.url = "nats://127.0.0.1:" + std::to_string(sutils::testing::FreeServerPort());
  bs.retry_first = std::chrono::hours(1);
  bs.retry_max = std::chrono::hours(1);
  Services s = DefaultServices(bs);
  s.init();
  ASSERT_TRUE(WaitFor([&] { return Count("getNats err: ") == 1; }));
  s.destroy();
  EXPECT_FALSE(BusConn());
  EXPECT_FALSE(coreasync::Running());
}

// The update tool not running: its commands fail with the transport's code; nothing
// else is affected.
TEST_F(ServicesTest, UpdateToolAbsentGivesAnErrorNotACrash) {
  ::setenv(kuputils::kAddressEnv, ("127.0.0.1:" + std::to_string(sutils::testing::FreeServerPort())).c_str(), 1);
  BusSettings bs;
  bs.url = "nats://127.0.0.1:" + std::to_string(sutils::testing::FreeServerPort());
  bs.retry_first = std::chrono::hours(1);
  Services s = DefaultServices(bs);
  s.init();
  auto r = kuputils::Handler()->Request("init", "restart");
  EXPECT_EQ(r.code, "A00600") << r.msg;
  EXPECT_FALSE(kuputils::Handler()->RestartTarvelle());
  s.destroy();
}

}  // namespace
}  // namespace tvl::core::tvlcore
