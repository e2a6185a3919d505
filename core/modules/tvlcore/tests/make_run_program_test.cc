// The core's route groups against the real OS service, both started as `make run`
// starts them: `tarvelleos` on a new appliance (system mode 2, the virtual disks) with
// the core's preset descriptor in its root, and `tarvellecore` started from it by the
// OS service's app daemon (its own sandbox root, free loopback ports). One request per
// route group, with the administrator's token; every forward row's OS route taken
// with the method the forward sends.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/web/client.h"
#include "core/internal/tarvehttp/request.h"
#include "core/modules/tvlcore/routes.h"
#include "os/cmd/routes.h"
#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "core/modules/tvlcore/tests/program_call.h"
#include "os/cmd/tests/test_util.h"
#include "os/internal/application/application.h"

namespace tvl::core::tvlcore {
namespace {

using namespace cmd::testutil;

using testutil::Call;
using testutil::Got;
using testutil::RegisterAndLogin;

class CoreUnderTheOSServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Write("/tarvelle-mode", "2");
    ASSERT_TRUE(SimInit(root_));
    // The preset descriptor as the run script lays it, on free ports.
    const char* build = std::getenv("TARVELLE_BUILD_DIR");
    ASSERT_TRUE(build);
    core_port_ = FreePort();
    auto descriptor = PresetCoreDescriptor(std::string(build) + "/bin/tarvellecore", core_port_);
    ASSERT_TRUE(descriptor.is_object()) << "the descriptor template";
    root_.Write("/tarvelle/app/miniapp/preset/tarvellecore.json", descriptor.dump());

    os_port_ = FreePort();
    // The core inherits the OS service's settings (bus and database ports included).
    std::vector<std::string> settings{std::string(cmd::kListenSetting) + "=127.0.0.1:" + std::to_string(os_port_),
                                      "PGBOUNCER_HOST=127.0.0.1"};
    for (auto& s : CoreListenSettings(core_port_, os_port_)) settings.push_back(std::move(s));
    os_ = std::make_unique<OSProgram>(root_, settings);
    ASSERT_GT(os_->pid(), 0);
    ASSERT_TRUE(WaitReady(os_port_)) << root_.Read("/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Call(client_, CoreBase(), "HEAD", "/tvl/status/ready", {}, "").status == 200; },
                          std::chrono::seconds(60)))
        << root_.OsLog();
    ASSERT_EQ(AppPids(root_.path(), "tarvellecore").size(), 1u) << "started once, by the OS service";
    // The owner registers and logs in on the OS service (the core's own account
    // routes are not part of this build).
    std::string why;
    token_ = RegisterAndLogin(client_, OSBase(), "alice", "alice-pw", "dev1", &why);
    ASSERT_FALSE(token_.empty()) << why;
  }
  void TearDown() override {
    if (os_) EXPECT_EQ(os_->Stop(), 0);
    os_.reset();
    // On the appliance systemd ends the service's apps with it; here the test does.
    for (pid_t p : AppPids(root_.path(), "tarvellecore")) ::kill(p, SIGKILL);
  }
  std::string OSBase() const { return "http://127.0.0.1:" + std::to_string(os_port_); }
  std::string CoreBase() const { return "http://127.0.0.1:" + std::to_string(core_port_); }

  TempRoot root_;
  int os_port_ = 0, core_port_ = 0;
  std::unique_ptr<OSProgram> os_;
  web::Client client_;
  std::string token_;
};

// Each group's request passes the core's checks with the administrator's token and
// comes back from the OS service: the same status, code and message as the OS route
// gives the verified caller when asked directly. A group whose handlers are not built
// yet (no OS route given) answers "A00404" behind its checks.
TEST_F(CoreUnderTheOSServiceTest, OneRequestPerForwardingGroupReachesTheOSService) {
  // The codes are the OS service's own answers on a new appliance: without a pool
  // some routes refuse ("A00500" with the reason), and requests without the route's
  // parameters get its parameter error ("A00400").
  struct Case {
    std::string group, method, route, os_route, body, code;
    std::string os_method = "";  // the forward's own method when the OS route takes another
  } cases[] = {
      {"/tvl/tarvelle/device", "GET", "/tvl/tarvelle/device/timezone", "/os/system/timezone", "", "A00200"},
      {"/tvl/fan", "GET", "/tvl/fan/list", "/os/fan/list", "", "A00200"},
      {"/tvl/user", "GET", "/tvl/user/list", "/os/user/list", "", "A00200"},
      {"/tvl/permission", "GET", "/tvl/permission/verify?resourceModule=ext_storage&resourceName=usb",
       "/os/permission/verify?resourceModule=ext_storage&resourceName=usb", "", "A00200"},
      {"/tvl/notify", "GET", "/tvl/notify/latest", "/os/notify/latest", "", "A00200"},
      {"/tvl/fs (space usage)", "GET", "/tvl/fs/use/status", "/os/fs/use/status", "", "A00200"},
      {"/tvl/fs (quota)", "POST", "/tvl/fs/quota", "/os/fs/quota", R"({"username":"alice","poolName":"syspool","quota":1})",
       "A00500"},
      {"/tvl/fs/snapshot", "GET", "/tvl/fs/snapshot/list", "/os/fs/snapshot/list", "", "A00200"},
      {"/tvl/fs (video cache)", "POST", "/tvl/fs/vod/cache/clean", "/os/codec/cache/clean", "{}", "A00400", "GET"},
      {"/tvl/fs (video)", "GET", "/tvl/fs/vod/stream/list", "/os/codec/stream/list", "", "A00400"},
      {"/tvl/event", "GET", "/tvl/event/list", "/os/fs/event/list", "", "A00200"},
      {"/tvl/disk", "GET", "/tvl/disk/info/by/name?deviceName=sda", "/os/disk/info/by/name?deviceName=sda", "",
       "A00200"},
      {"/tvl/sync", "GET", "/tvl/sync/space/list", "/os/sync/space/list", "", "A00200"},
      {"/tvl/zvol", "GET", "/tvl/zvol/list", "/os/zvol/list", "", "A00500"},
      {"/tvl/net", "GET", "/tvl/net/vpn/user/config", "/os/ethernet/vpn/user/config", "", "A00400"},
      {"/tvl/net (VPN sessions)", "POST", "/tvl/net/vpn/user/session/list", "/os/ethernet/vpn/user/sessions", "{}",
       "A00200", "GET"},
      {"/tvl/docker", "GET", "/tvl/docker/registry/list", "/os/docker/registry/list", "", "A00200"},
      {"/tvl/app", "GET", "/tvl/app/config?appCode=photos", "/os/app/event/config?appCode=photos", "", "A00200"},
      {"/tvl/task", "GET", "/tvl/task/type/list", "/os/task/type/list", "", "A00500"},
      {"/tvl/prometheus", "GET", "/tvl/prometheus/rules", "/os/prometheus/rules", "", "A00200"},
      {"/tvl/v2/fs/group", "GET", "/tvl/v2/fs/group/space/list", "/os/fs/group/space/list", "", "A00200"},
      {"/tvl/v2/fs (metadata restore)", "POST", "/tvl/v2/fs/restore/meta", "/os/storage/restore/meta", "{}",
       "A00400"},
      // Not built yet.
      {"/tvl/admin", "POST", "/tvl/admin/weston/backdrop", "", "{}", "A00404"},
      {"/tvl/tarvelle/update", "GET", "/tvl/tarvelle/update/download", "", "", "A00404"},
      {"/tvl/tarvelle/status", "GET", "/tvl/tarvelle/status/cpu/all", "", "", "A00404"},
      {"/tvl/msg", "GET", "/tvl/msg/user/list", "", "", "A00404"},
      {"/tvl/fs (LAN file services)", "POST", "/tvl/fs/nfs/info", "", "{}", "A00404"},
      {"/tvl/download", "GET", "/tvl/download/active", "", "", "A00404"},
      {"/tvl/kv", "GET", "/tvl/kv/values", "", "", "A00404"},
      {"/tvl/nvr", "GET", "/tvl/nvr/camera/list", "", "", "A00404"},
      {"/tvl/v2/registry", "GET", "/tvl/v2/registry/region/selected", "", "", "A00404"},
  };
  const std::vector<std::pair<std::string, std::string>> login{{"x-token", token_}, {"x-device-id", "dev1"}};
  const std::vector<std::pair<std::string, std::string>> verified{
      {"x-username", "alice"}, {"x-group-name", "alice"}, {"x-namespace", "main"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group + ": " + c.method + " " + c.route);
    auto refused = Call(client_, CoreBase(), c.method, c.route, {}, c.body);
    EXPECT_EQ(refused.json.value("code", ""), "A00401") << refused.json.dump();
    auto through = Call(client_, CoreBase(), c.method, c.route, login, c.body);
    if (c.os_route.empty()) {
      EXPECT_EQ(through.status, 404);
      EXPECT_EQ(through.json.value("code", ""), c.code) << through.json.dump();
      continue;
    }
    auto direct = Call(client_, OSBase(), c.os_method.empty() ? c.method : c.os_method, c.os_route, verified, c.body);
    ASSERT_TRUE(through.json.is_object()) << through.status;
    ASSERT_TRUE(direct.json.is_object()) << direct.status;
    EXPECT_EQ(through.json.value("code", ""), c.code) << through.json.dump();
    EXPECT_EQ(through.status, direct.status);
    EXPECT_EQ(through.json.value("code", ""), direct.json.value("code", ""));
    EXPECT_EQ(through.json.value("msg", ""), direct.json.value("msg", ""));
  }
}

// The routes the core answers itself on a typed OS call: a refusal of the OS service
// comes back as "A00500" with the OS service's own message.
TEST_F(CoreUnderTheOSServiceTest, CoreHandlersPassTheOSServicesRefusalOn) {
  struct Case {
    std::string method, route, os_route, body;
  } cases[] = {
      // Without a password and devices the OS service refuses the pool.
      {"POST", "/tvl/disk/pool/create", "/os/disk/pool/create", "{}"},
      // Without a "ufi" it refuses the transcoded file.
      {"GET", "/tvl/fs/vod/trans/file", "/os/codec/trans/file", ""},
  };
  const std::vector<std::pair<std::string, std::string>> login{{"x-token", token_}, {"x-device-id", "dev1"}};
  const std::vector<std::pair<std::string, std::string>> verified{
      {"x-username", "alice"}, {"x-group-name", "alice"}, {"x-namespace", "main"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.route);
    auto direct = Call(client_, OSBase(), c.method, c.os_route, verified, c.body);
    ASSERT_TRUE(direct.json.is_object()) << direct.status;
    EXPECT_NE(direct.json.value("code", ""), "A00200") << direct.json.dump();
    auto through = Call(client_, CoreBase(), c.method, c.route, login, c.body);
    EXPECT_EQ(through.status, 200);
    EXPECT_EQ(through.json.value("code", ""), "A00500") << through.json.dump();
    EXPECT_EQ(through.json.value("msg", ""), direct.json.value("msg", "")) << through.json.dump();
  }
}

// Every forward row reaches a route of the OS service's own table, with the method the
// forward sends (a route the OS service serves under another method only would answer
// the row's callers "not found").
TEST(CoreForwardRows, EachOSRouteIsServedWithTheMethodTheForwardSends) {
  web::App os;
  static const osservice::TvlService kNoServices;
  static const application::Application kNoLayer(kNoServices);
  cmd::addRouter(os, kNoServices, kNoLayer);
  int forwards = 0;
  for (const Row& row : RouteTable()) {
    if (row.os_path.empty()) continue;
    ++forwards;
    web::Context c;
    c.InitRequest(std::string(ForwardMethod(row)), tarvehttp::CleanPath(row.os_path), {}, "127.0.0.1:5000", false);
    EXPECT_TRUE(os.Match(c).Found()) << row.method << " " << row.path << " forwards " << ForwardMethod(row) << " "
                                     << row.os_path << ", which the OS service does not serve";
  }
  EXPECT_GT(forwards, 100);
  // The table of the OS service is what decides: a method it does not take is no route.
  web::Context wrong;
  wrong.InitRequest("GET", "/os/fs/quota", {}, "127.0.0.1:5000", false);
  EXPECT_FALSE(os.Match(wrong).Found());
}

}  // namespace
}  // namespace tvl::core::tvlcore
