// The device rows whose checks depend on the appliance's state, through a running core
// server with the whole route table: the import of a new appliance's pools, the one
// power-save switch at a time, and the power-save interceptor in front of the reset.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "common/web/client.h"
#include "common/web/testing/route_server.h"
#include "core/internal/tarvehttp/request.h"
#include "core/internal/tarvehttp/testing/recording_server.h"
#include "core/modules/tvlcore/cmd/device/device.h"
#include "core/modules/tvlcore/tests/check_fixture.h"
#include "core/modules/tvlcore/tvlcore.h"

namespace tvl::core::tvlcore {
namespace {

using H = std::vector<std::pair<std::string, std::string>>;

// A request that fails, or a reply that is no JSON object, leaves this empty, so a broken exchange
// shows up as a code of "" where a test expects "A00200" or a refusal.
struct Got {
  std::string code, msg;
  nlohmann::json data;
};

// Runs the device routes on a real server whose side effects are lambdas over this fixture. The
// set_mode lambda parks its caller until Release(), which lets a test hold one power-save request
// open while it sends others.
class DeviceRowsTest : public testing::CheckFixture {
 protected:
  void SetUp() override {
    CheckFixture::SetUp();
    tarvehttp::SetOSSettings({os_server.Base(), std::chrono::milliseconds(5000)});
    // The lambdas capture this fixture and run on the server's threads, so the Env must not
    // outlive the test; TearDown replaces it with an empty one.
    device::Env e;
    e.mode = [this] { return mode.load(); };
    e.admin_user = [this] {
      std::lock_guard lk(mu);
      return admin;
    };
    // Reports its entry, then waits up to 20 seconds for Release(). The wait gives up mu while it
    // sleeps, so admin_user can still take the lock for other requests during that time.
    e.set_mode = [this](osconst::Mode) {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      cv.wait_for(lk, std::chrono::seconds(20), [this] { return released; });
      return Ok();
    };
    e.rollback_mode = [] { return Ok(); };
    e.publish_to_all = [](const osentity::CommonNotify&) { return Ok(); };
    e.notify = [](std::string_view, std::string_view) { return Ok(); };
    e.restart_service = [] { return Ok(); };
    device::SetEnv(std::move(e));
    web::ServerOptions opts;
    opts.io_threads = 2;
    // A parked power-save request keeps a handler busy, so more than one is needed to answer the
    // requests sent meanwhile.
    opts.handler_threads = 4;
    server.emplace(BuildApp(), opts);
  }
  void TearDown() override {
    // Order matters: a handler parked in set_mode is let go first, then the server goes, and only
    // then the Env and OS settings its handlers use.
    Release();
    server.reset();
    device::SetEnv({});
    tarvehttp::SetOSSettings({});
    CheckFixture::TearDown();
  }
  // The flag stays set for the rest of the test, so a set_mode call made after this returns
  // without waiting.
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  Got Post(const std::string& path, const H& headers, const std::string& body = "{}") {
    web::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(server->Port()) + path;
    for (const auto& [k, v] : headers) req.headers.Add(k, v);
    req.headers.Set("Content-Type", "application/json");
    req.body = body;
    auto r = client.Do(req);
    if (!r) return {};
    auto all = (*r)->ReadAll();
    // Parsing without exceptions turns an unreadable body into a discarded value, which the object
    // check below rejects.
    auto j = nlohmann::json::parse(all ? *all : "", nullptr, false);
    if (!j.is_object()) return {};
    // Indexing the mutable object adds a null when "data" is absent, so a missing field and a null
    // one look the same to the tests.
    return {j.value("code", ""), j.value("msg", ""), j["data"]};
  }

  tarvehttp::testing::RecordingServer os_server;
  std::optional<web::testing::RouteServer> server;
  web::Client client;
  // Guards admin, entered and released, which the test thread and the server's handlers share;
  // mode is read through load() without it.
  std::mutex mu;
  std::condition_variable cv;
  std::string admin = "alice";
  bool entered = false, released = false;
};

const H kAlice{{"x-token", "tok-alice"}, {"x-device-id", "dev-a"}};
const H kBob{{"x-token", "tok-bob"}, {"x-device-id", "dev-b"}};

// A new appliance imports its pools before any account exists; once there is an
// administrator, the appliance's settings are the administrator's.
TEST_F(DeviceRowsTest, TheImportIsOpenOnlyOnANewApplianceWithoutAnAdministrator) {
  struct Case {
    std::string name;
    long mode;
    std::string admin;
    H headers;
    std::string code;    // the answer
    std::string sender;  // the forwarded "x-username"; "-" when nothing reaches the OS service
  } cases[] = {
      {"a new appliance without accounts", 2, "", {{"x-username", "alice"}}, "A00200", ""},
      {"a new appliance whose administrator is not logged in", 2, "alice", {}, "A00401", "-"},
      {"a new appliance and a member's login", 2, "alice", kBob, "A00500", "-"},
      {"a new appliance and the administrator's login", 2, "alice", kAlice, "A00200", "alice"},
      {"a set-up appliance without a login", 3, "alice", {}, "A00401", "-"},
      {"a set-up appliance and the administrator's login", 3, "alice", kAlice, "A00500", "alice"},
  };
  // Two rows expect "A00500" for different reasons, and sender tells them apart: bob at mode 2 is
  // stopped in the core ("-", nothing sent), while alice at mode 3 is forwarded and the refusal is
  // the OS route's own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mode = c.mode;
    {
      std::lock_guard lk(mu);
      admin = c.admin;
    }
    // The OS route's own answers reach the client unchanged.
    os_server.Set("/os/device/import", c.mode == 2 ? tarvehttp::testing::Envelope("A00200", nullptr)
                                                   : tarvehttp::testing::Envelope("A00500", nullptr,
                                                                                  "The system has been initialized"));
    // Drops the requests recorded for the previous case, so the count of one below belongs to this
    // case alone.
    os_server.Clear();
    auto g = Post("/tvl/tarvelle/device/import", c.headers, R"({"password":"pool-pw"})");
    EXPECT_EQ(g.code, c.code);
    auto sent = os_server.Requests();
    if (c.sender == "-") {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/os/device/import");
    EXPECT_EQ(sent[0].body, R"({"password":"pool-pw"})");
    // In the first case the client itself sends "x-username: alice" without a login, and the
    // forwarded value must still be empty: the name comes from the checked login, not from the
    // client's header.
    EXPECT_EQ(sent[0].headers.Get("x-username"), c.sender);
    if (c.mode == 3) {
      EXPECT_EQ(g.msg, "The system has been initialized");
    }
  }
}

TEST_F(DeviceRowsTest, ASecondPowerSaveOnWhileTheFirstRunsIsRefused) {
  std::optional<Got> first;
  // Post blocks until set_mode returns, so the first request needs a thread of its own.
  std::thread t([&] { first = Post("/tvl/tarvelle/device/power/save/on", kAlice); });
  {
    std::unique_lock lk(mu);
    // Only once the first request is inside set_mode is the second one sure to overlap it; the
    // predicate also covers an entry made before this wait began.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [this] { return entered; }));
  }
  auto second = Post("/tvl/tarvelle/device/power/save/on", kAlice);
  EXPECT_EQ(second.msg, "The current request is being processed");
  // The other switch is a path of its own.
  EXPECT_EQ(Post("/tvl/tarvelle/device/power/save/off", kAlice).code, "A00200");
  Release();
  // Joining after Release() avoids sitting out the 20-second wait, and makes it valid to read
  // first, which the thread wrote.
  t.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->code, "A00200");
}

TEST_F(DeviceRowsTest, InPowerSaveTheResetIsRefusedAndTheSwitchesPass) {
  mode = 99;
  // Released in advance, so a switch that reaches set_mode does not park.
  Release();
  auto reset = Post("/tvl/tarvelle/device/reset/all", kAlice, R"({"password":"pw"})");
  EXPECT_EQ(reset.code, "A00997");
  // The refusal comes before the forward: the OS service saw no reset request at all.
  EXPECT_TRUE(os_server.Requests().empty());
  EXPECT_EQ(Post("/tvl/tarvelle/device/power/save/status", kAlice).data, true);
  EXPECT_EQ(Post("/tvl/tarvelle/device/power/save/off", kAlice).code, "A00200");
}

}  // namespace
}  // namespace tvl::core::tvlcore
