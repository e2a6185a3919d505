/*
 * Sends requests through the fan routes to a DiskHandler built on in-memory settings, manual
 * clocks and a simulated sysfs. The fixture starts without a fan controller, and AttachFans adds
 * one for tests that need it. Checks look at the reply, at the strategy read back through the API
 * and at the value written to the simulated PWM file, so a change is followed from the request to
 * the device.
 */
#include "os/cmd/fan/routes_fan.h"

#include <gtest/gtest.h>

#include "common/web/testing/route_server.h"
#include "os/internal/osservice/disk/fan.h"
#include "os/internal/osservice/disk/testing/manual_clock.h"
#include "os/internal/osservice/disk/testing/sandbox.h"

namespace tvl::fanroutes {
namespace {

namespace dt = osservice::disk::testing;
namespace dk = osservice::disk;

class FanRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto clock = std::make_shared<dt::ManualClock>(true);
    handler_ = std::make_shared<dk::DiskHandler>(
        dt::TestDeps(setting_, std::make_shared<dt::PoolGuard>(), std::make_shared<dt::Recorded>(), clock));
    diskroutes::Services s;
    // The accessor reads handler_ at each request through this, so the fixture must outlive the
    // server's use of it.
    s.disk = [this] { return std::static_pointer_cast<osservice::DiskService>(handler_); };
    s.is_admin = [](const std::string& u) { return u == "admin"; };
    server_ = std::make_unique<web::testing::RouteServer>("/os/fan",
                                                                 [s](web::RouteGroup& g) { RegisterFanRoutesWith(g, s); });
  }
  // Discovery on the virtual chip (fan1 connected, fan2 empty); the curve never ticks.
  void AttachFans() {
    // The module has to be loaded before LoadFan, which would otherwise find no chip to discover.
    // The controller is attached last, once its fans are known.
    ASSERT_TRUE(sim_.Run("modprobe", {"it87"}));
    dk::OSFanController::Options o;
    o.curve_tick = std::chrono::hours(1);
    auto fans = std::make_shared<dk::OSFanController>(setting_, std::make_shared<dt::ManualClock>(true), o);
    fans->LoadFan();
    handler_->AttachFanController(fans);
  }
  std::string Msg(const web::testing::RouteServer::Reply& r) { return r.json.value("msg", ""); }
  std::string Code(const web::testing::RouteServer::Reply& r) { return r.json.value("code", ""); }

  dt::SimRoot sim_;
  std::shared_ptr<dt::MemSetting> setting_ = std::make_shared<dt::MemSetting>();
  std::shared_ptr<dk::DiskHandler> handler_;
  std::unique_ptr<web::testing::RouteServer> server_;
};

// The service itself exists here, so the error comes from the handler without a controller and not
// from the null check in WithDisk. Admin calls with valid input are used so that no earlier check
// can answer first.
TEST_F(FanRoutesTest, BeforeTheControllerIsAttachedEveryRouteAnswersAnError) {
  EXPECT_EQ(Msg(server_->Call("GET", "/list")), "error.disk.fan_not_exist");
  EXPECT_EQ(Msg(server_->Call("GET", "/strategy?sensor=fan1")), "error.disk.fan_not_exist");
  EXPECT_EQ(Msg(server_->Call("POST", "/strategy?sensor=fan1", "admin", R"({"strategy":3})")), "error.disk.fan_not_exist");
  EXPECT_EQ(Msg(server_->Call("POST", "/strategy/bench?sensor=fan1&pwm=10", "admin")), "error.disk.fan_not_exist");
}

TEST_F(FanRoutesTest, StrategiesThroughTheRoutes) {
  AttachFans();
  auto list = server_->Call("GET", "/list");
  ASSERT_EQ(Code(list), "A00200") << list.body;
  EXPECT_EQ(list.json["data"], (nlohmann::json::array({{{"type", "PWM"}, {"sensor", "fan1"}}})));

  // An empty msg means that the text is not checked. The same kind of mistake is refused in two
  // places: pwm=256 on the bench route fails the route's own range check with A00400, while
  // manualPwmValue 300 in a strategy body gets through parsing and is refused by the service with
  // A00500.
  struct Case {
    std::string method, path, user;
    std::optional<std::string> body;
    std::string code, msg;
  } cases[] = {
      {"POST", "/strategy/bench?sensor=fan1&pwm=256", "admin", std::nullopt, "A00400", ""},
      {"POST", "/strategy/bench?sensor=fan1&pwm=-1", "admin", std::nullopt, "A00400", ""},
      {"POST", "/strategy/bench?sensor=fan1&pwm=x", "admin", std::nullopt, "A00400", ""},
      {"POST", "/strategy?sensor=fan1", "admin", "{not json", "A00400", ""},
      {"POST", "/strategy?sensor=fan9", "admin", R"({"strategy":3})", "A00500", "error.disk.fan_not_exist"},
      {"POST", "/strategy?sensor=fan1", "admin", R"({"strategy":7})", "A00500", "error.disk.fan_strategy_not_exist"},
      {"POST", "/strategy?sensor=fan1", "admin",
       R"({"strategy":4,"pwmStrategy":{"mode":1,"manualPwmValue":300}})", "A00500", "error.disk.fan_pwm_out_of_range"},
      {"POST", "/strategy?sensor=fan1", "ann", R"({"strategy":3})", "A00403", ""},
      {"POST", "/strategy/bench?sensor=fan1&pwm=10", "ann", std::nullopt, "A00403", ""},
      {"GET", "/strategy?sensor=fan2", "", std::nullopt, "A00500", "error.disk.fan_strategy_not_exist"},
  };
  for (const auto& c : cases) {
    auto r = server_->Call(c.method, c.path, c.user, c.body);
    EXPECT_EQ(Code(r), c.code) << c.path << " " << r.body;
    if (!c.msg.empty()) {
      EXPECT_EQ(Msg(r), c.msg) << c.path;
    }
  }
  // None of the refusals changed the stored default.
  EXPECT_EQ(server_->Call("GET", "/strategy?sensor=fan1").json["data"]["strategy"], 4);
  EXPECT_EQ(server_->Call("GET", "/strategy?sensor=fan1").json["data"]["pwmStrategy"]["mode"], 2);

  // Zero is a valid bench value and must not be taken for a missing one.
  ASSERT_EQ(Code(server_->Call("POST", "/strategy/bench?sensor=fan1&pwm=0", "admin")), "A00200");
  auto stored = server_->Call("GET", "/strategy?sensor=fan1");
  EXPECT_EQ(stored.json["data"]["strategy"], 4);
  // The stored manual value is 0, and the reply leaves it out, so the mode stands alone. The PWM
  // file below confirms that 0 reached the device.
  EXPECT_EQ(stored.json["data"]["pwmStrategy"], (nlohmann::json{{"mode", 1}}));
  EXPECT_EQ(sim_.ReadFile("/sys/class/hwmon/hwmon2/pwm1"), "0");

  ASSERT_EQ(Code(server_->Call("POST", "/strategy?sensor=fan1", "admin", R"({"strategy":5,"level":3})")), "A00200");
  // The new level reaches the device within the request itself, as the curve's tick is an hour
  // long and cannot have written it.
  EXPECT_EQ(sim_.ReadFile("/sys/class/hwmon/hwmon2/pwm1"), "255");
}

}  // namespace
}  // namespace tvl::fanroutes
