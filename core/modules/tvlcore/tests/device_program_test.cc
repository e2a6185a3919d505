// The device API's reset, power and import rows against the real OS service, both
// programs started as `make run` starts them (core_under_os.h): the import of a new
// appliance before any account, shutdown and restart through the stand-in platform,
// power save switched on and off with the interceptor in between, and the journal
// read without a login. The update tool's service is a port nobody listens on, so the
// restart that every power-save switch asks for goes nowhere.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/web/client.h"
#include "core/internal/tarvehttp/request.h"
#include "core/modules/pkg/route.h"
#include "core/modules/tvlcore/cmd/device/power.h"
#include "core/modules/tvlcore/tests/core_under_os.h"
#include "core/modules/tvlcore/tests/program_call.h"
#include "os/cmd/tests/test_util.h"

namespace tvl::core::tvlcore {
namespace {

using testutil::Call;
using testutil::kOwner;
using testutil::kOwnerPassword;
using H = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> NoUpdateTool() {
  return {"KUP_LISTEN=127.0.0.1:" + std::to_string(cmd::testutil::FreePort())};
}

class ImportOnANewApplianceTest : public testutil::CoreUnderTheOSService {
 protected:
  bool RegistersOwner() const override { return false; }
  std::vector<std::string> MoreSettings() override { return NoUpdateTool(); }
};

class DeviceRoutesUnderTheOSServiceTest : public testutil::CoreUnderTheOSService {
 protected:
  std::vector<std::string> MoreSettings() override { return NoUpdateTool(); }
  H Login() const { return {{"x-token", token_}, {"x-device-id", "dev1"}}; }
  std::string Code(const testutil::Got& g) const { return g.json.is_object() ? g.json.value("code", "") : ""; }
};

TEST_F(ImportOnANewApplianceTest, ImportsBeforeAnyAccountAndNeedsTheAdministratorAfterwards) {
  const std::string body = R"({"password":"pool-password"})";
  // No account yet: the OS route's own answer, as it gives it when asked directly.
  auto through = Call(client_, CoreBase(), "POST", "/tvl/tarvelle/device/import", {}, body);
  auto direct = Call(client_, OSBase(), "POST", "/os/device/import", {}, body);
  ASSERT_TRUE(through.json.is_object()) << through.status;
  ASSERT_TRUE(direct.json.is_object()) << direct.status;
  EXPECT_NE(through.json.value("code", ""), "A00401");
  EXPECT_EQ(through.json.value("code", ""), direct.json.value("code", "")) << through.json.dump();
  EXPECT_EQ(through.json.value("msg", ""), direct.json.value("msg", "")) << through.json.dump();
  // Without the password the OS route's parameter error comes back.
  auto no_password = Call(client_, CoreBase(), "POST", "/tvl/tarvelle/device/import", {}, "{}");
  EXPECT_EQ(no_password.json.value("code", ""), "A00400") << no_password.json.dump();

  // Once there is an administrator, only the administrator imports.
  std::string why;
  const std::string token = testutil::RegisterAndLogin(client_, CoreBase(), kOwner, kOwnerPassword, "dev1", &why);
  ASSERT_FALSE(token.empty()) << why;
  auto refused = Call(client_, CoreBase(), "POST", "/tvl/tarvelle/device/import", {}, body);
  EXPECT_EQ(refused.json.value("code", ""), "A00401") << refused.json.dump();
  auto admin = Call(client_, CoreBase(), "POST", "/tvl/tarvelle/device/import",
                    {{"x-token", token}, {"x-device-id", "dev1"}}, body);
  EXPECT_EQ(admin.json.value("msg", ""), direct.json.value("msg", "")) << admin.json.dump();
}

TEST_F(DeviceRoutesUnderTheOSServiceTest, ShutdownAndRestartGoThroughThePlatform) {
  struct Case {
    std::string route, power_line;
  } cases[] = {
      {"/tvl/tarvelle/device/shutdown", "shutdown -h now"},
      {"/tvl/tarvelle/device/restart", "reboot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    auto refused = Call(client_, CoreBase(), "POST", c.route, {}, "");
    EXPECT_EQ(Code(refused), "A00401");
    auto g = Call(client_, CoreBase(), "POST", c.route, Login(), "");
    EXPECT_EQ(Code(g), "A00200") << g.json.dump();
    EXPECT_TRUE(cmd::testutil::WaitUntil(
        [&] { return root_.Read("/sim/power.log").find(c.power_line) != std::string::npos; },
        std::chrono::seconds(20)))
        << root_.Read("/sim/power.log");
  }
}

TEST_F(DeviceRoutesUnderTheOSServiceTest, PowerSaveHoldsBackEveryGroupButTheDevicesUntilItIsSwitchedOff) {
  auto on = Call(client_, CoreBase(), "POST", "/tvl/tarvelle/device/power/save/on", Login(), "");
  ASSERT_EQ(Code(on), "A00200") << on.json.dump();
  EXPECT_EQ(root_.Read("/tarvelle-mode"), "99");
  EXPECT_EQ(root_.Read("/tarvelle-prev-mode"), "2");
  // Another group waits for the wake-up; the device party and the account routes pass.
  auto held = Call(client_, CoreBase(), "GET", "/tvl/notify/latest", Login(), "");
  EXPECT_EQ(Code(held), "A00997") << held.json.dump();
  auto reset = Call(client_, CoreBase(), "POST", "/tvl/tarvelle/device/reset/all", Login(),
                    R"({"password":"alice-pw"})");
  EXPECT_EQ(Code(reset), "A00997") << reset.json.dump();
  auto status = Call(client_, CoreBase(), "POST", "/tvl/tarvelle/device/power/save/status", Login(), "");
  EXPECT_EQ(status.json["data"], true) << status.json.dump();
  // Once more: already asleep, nothing changes.
  EXPECT_EQ(Code(Call(client_, CoreBase(), "POST", "/tvl/tarvelle/device/power/save/on", Login(), "")), "A00200");
  EXPECT_EQ(root_.Read("/tarvelle-prev-mode"), "2");

  auto off = Call(client_, CoreBase(), "POST", "/tvl/tarvelle/device/power/save/off", Login(), "");
  ASSERT_EQ(Code(off), "A00200") << off.json.dump();
  EXPECT_EQ(root_.Read("/tarvelle-mode"), "2");
  EXPECT_NE(Code(Call(client_, CoreBase(), "GET", "/tvl/notify/latest", Login(), "")), "A00997");
  auto awake = Call(client_, CoreBase(), "POST", "/tvl/tarvelle/device/power/save/status", Login(), "");
  EXPECT_EQ(awake.json["data"], false);
}

// The update group drives the update tool's service; here nobody listens on its port.
TEST_F(DeviceRoutesUnderTheOSServiceTest, TheUpdateRoutesReachTheUpdateTool) {
  auto versions = Call(client_, CoreBase(), "GET", "/tvl/tarvelle/update/versions", {}, "");
  EXPECT_EQ(Code(versions), "A00200") << versions.json.dump();
  EXPECT_TRUE(versions.json["data"].contains("majorVersion")) << versions.json.dump();
  auto refused = Call(client_, CoreBase(), "POST", "/tvl/tarvelle/update/download/pause", {}, "");
  EXPECT_EQ(Code(refused), "A00401");
  for (const char* route : {"/tvl/tarvelle/update/download/pause", "/tvl/tarvelle/update/exec?type=minor"}) {
    auto g = Call(client_, CoreBase(), "POST", route, Login(), "");
    EXPECT_EQ(Code(g), "A00600") << route << ": " << g.json.dump();
  }
  auto check = Call(client_, CoreBase(), "GET", "/tvl/tarvelle/update/check?type=minor", {}, "");
  EXPECT_EQ(Code(check), "A00500") << check.json.dump();
}

TEST_F(DeviceRoutesUnderTheOSServiceTest, TheJournalOfTheLastHourIsReadWithoutALogin) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  root_.Write("/sim/journal.log", std::to_string(now - 7200) + " tarvelleos an entry of two hours ago\n" +
                                      std::to_string(now - 60) + " tarvelleos an entry of a minute ago\n");
  web::ClientRequest req;
  req.method = "GET";
  req.url = CoreBase() + "/tvl/tarvelle/device/log/cat";
  auto r = client_.Do(std::move(req));
  ASSERT_TRUE(r.has_value());
  auto body = (*r)->ReadAll();
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*r)->Status(), 200);
  EXPECT_NE(body->find("an entry of a minute ago"), std::string::npos) << *body;
  EXPECT_EQ(body->find("an entry of two hours ago"), std::string::npos) << *body;
}

// The idle watcher's query against Debian's Prometheus as the OS service runs it,
// scraping the core's admin endpoint every 15 s. Without accounts the only requests
// the core serves are the health checks' HEAD probes.
class IdleQueryUnderPrometheusTest : public testutil::CoreUnderTheOSService {
 protected:
  bool RegistersOwner() const override { return false; }
  void LayRoot() override {
    if (::access("/usr/bin/prometheus", X_OK) != 0) GTEST_SKIP() << "no prometheus installed";
    std::filesystem::create_directories(root_.path() + "/tarvelle/app/prometheus");
    std::filesystem::create_symlink("/usr/bin/prometheus", root_.path() + "/tarvelle/app/prometheus/prometheus");
    std::filesystem::create_directory_symlink("/etc/prometheus/consoles",
                                              root_.path() + "/tarvelle/app/prometheus/consoles");
    std::filesystem::create_directory_symlink("/etc/prometheus/console_libraries",
                                              root_.path() + "/tarvelle/app/prometheus/console_libraries");
  }
  std::vector<std::string> MoreSettings() override {
    auto s = NoUpdateTool();
    s.push_back("TARVELLE_PROMETHEUS_LISTEN=127.0.0.1:" + std::to_string(cmd::testutil::FreePort()));
    s.push_back("TARVELLE_NODE_EXPORTER_LISTEN=127.0.0.1:" + std::to_string(cmd::testutil::FreePort()));
    return s;
  }
  // The samples the OS service's query route answers for `query` now; null when it
  // refuses or has no list.
  nlohmann::json Query(const std::string& query) {
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    auto g = Call(client_, OSBase(), "GET",
                  "/os/prometheus/query?" +
                      tarvehttp::EncodeQuery({{"query", {query}}, {"ts", {std::to_string(ms)}}}),
                  {}, "");
    if (!g.json.is_object() || g.json.value("code", "") != "A00200" || !g.json["data"].is_array()) return nullptr;
    return g.json["data"];
  }
  // Polls `cond` every 2 s for at most `limit`.
  bool Within(std::chrono::seconds limit, const std::function<bool()>& cond) {
    return cmd::testutil::WaitUntil(cond, limit, std::chrono::seconds(2));
  }
};

TEST_F(IdleQueryUnderPrometheusTest, OnlyTheHealthChecksLeaveTheListEmptyAndOneGetFillsIt) {
  constexpr int64_t kWindow = 60;  // shorter than an appliance's idle time, two scrapes at least
  const std::string probes =
      "count_over_time(" + std::string(pkg::kMetricRequestDuration) + "_count{method=\"HEAD\"}[60s])";
  // The core has been scraped twice with its probes counted.
  ASSERT_TRUE(Within(std::chrono::seconds(120), [&] {
    auto d = Query(probes);
    if (!d.is_array() || d.empty() || !d[0]["value"].is_array()) return false;
    return std::stod(d[0]["value"][1].get<std::string>()) >= 2;
  })) << root_.OsLog();
  auto idle = Query(device::IdleQuery(kWindow));
  ASSERT_TRUE(idle.is_array());
  EXPECT_TRUE(idle.empty()) << idle.dump();

  // A request series is counted from its first scrape on: the first GET makes it, and
  // the GET after that scrape is the activity the query must find.
  const std::string route = "/tvl/tarvelle/device/current/running/mode";
  ASSERT_EQ(Call(client_, CoreBase(), "GET", route, {}, "").json.value("code", ""), "A00200");
  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] {
    auto d = Query(std::string(pkg::kMetricRequestDuration) + "_count{method=\"GET\"}");
    return d.is_array() && !d.empty();
  }));
  idle = Query(device::IdleQuery(kWindow));
  EXPECT_TRUE(idle.is_array() && idle.empty()) << idle.dump();
  ASSERT_EQ(Call(client_, CoreBase(), "GET", route, {}, "").json.value("code", ""), "A00200");
  nlohmann::json busy;
  EXPECT_TRUE(Within(std::chrono::seconds(90), [&] {
    busy = Query(device::IdleQuery(kWindow));
    return busy.is_array() && !busy.empty();
  }));
  EXPECT_EQ(busy.size(), 1u) << busy.dump();
}

}  // namespace
}  // namespace tvl::core::tvlcore
