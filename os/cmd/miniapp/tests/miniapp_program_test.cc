// The "/os/app" routes through the real tarvelleos as `make run` starts it: a new
// appliance (mode 2, the database not started) with the core's preset descriptor in
// its root, as scripts/run.sh lays it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/test_util.h"

namespace tvl::cmd {
namespace {

using namespace testutil;

nlohmann::json OkJson(const RawReply& r) {
  EXPECT_EQ(r.status, 200) << r.head;
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.body;
  return j;
}

TEST(MiniAppProgram, DescriptorsAndRecordsThroughTheRealService) {
  TempRoot root;
  root.Write("/tarvelle-mode", "2");
  root.Write("/tarvelle/app/miniapp/preset/tarvellecore.json",
             R"({"appCode":"tarvellecore","appName":"tarvellecore","isPreset":true,"appAddr":"127.0.0.1:40100",)"
             R"("appStartCmd":"/nonexistent/tarvellecore run","healthCheckUrl":"http://127.0.0.1:40100/tvl/status/ready"})");
  int port = FreePort();
  OSProgram os(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)}, {"test"});
  ASSERT_GT(os.pid(), 0);
  ASSERT_TRUE(WaitReady(port)) << root.Read("/stderr.txt");

  auto presets = OkJson(Request(port, "GET", "/os/app/preset/list"));
  ASSERT_EQ(presets["code"], "A00200") << presets.dump();
  ASSERT_EQ(presets["data"].size(), 1u);
  EXPECT_EQ(presets["data"][0]["appCode"], "tarvellecore");
  EXPECT_EQ(OkJson(Request(port, "GET", "/os/app/normal/list"))["data"], nullptr);

  // The database is not up in this mode: the record comes from the descriptor.
  auto info = OkJson(Request(port, "GET", "/os/app/info?appCode=tarvellecore"));
  EXPECT_EQ(info["data"]["appAddr"], "127.0.0.1:40100");
  EXPECT_FALSE(info["data"].contains("appDSN"));

  auto bad = OkJson(Request(port, "GET", "/os/app/info?appCode=..%2Fx", "Accept-Language: zh-CN\r\n"));
  EXPECT_EQ(bad["code"], "A00400");
  EXPECT_EQ(bad["msg"], "参数错误");
  auto missing = OkJson(Request(port, "GET", "/os/app/info/by/user?appCode=nothing", "Accept-Language: de-DE\r\n"));
  EXPECT_EQ(missing["code"], "A00400");
  EXPECT_EQ(missing["msg"], "App existiert nicht");
}

bool CoreReady(int port) { return Request(port, "HEAD", "/tvl/status/ready").status == 200; }

nlohmann::json Body(const RawReply& r) { return nlohmann::json::parse(r.body, nullptr, false); }

// `make run` lays the core's preset descriptor into the root; the OS service starts the
// core from it, and starts it again when it dies. Requests of each route group reach
// the real OS service through the core's checks and forwards.
TEST(MiniAppProgram, CoreServerRunsUnderTheServicesSupervision) {
  const char* build = std::getenv("TARVELLE_BUILD_DIR");
  ASSERT_TRUE(build);
  const std::string core_bin = std::string(build) + "/bin/tarvellecore";
  if (!std::filesystem::exists(core_bin)) GTEST_SKIP() << "the core server is not built";
  // The same descriptor on free ports (the appliance's are fixed).
  const int core_port = FreePort();
  auto descriptor = PresetCoreDescriptor(core_bin, core_port);
  ASSERT_TRUE(descriptor.is_object()) << "the descriptor template";

  TempRoot root;
  root.Write("/tarvelle-mode", "2");
  root.Write("/tarvelle/app/miniapp/preset/tarvellecore.json", descriptor.dump());
  const int port = FreePort();
  {
    std::vector<std::string> settings{std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)};
    for (auto& s : CoreListenSettings(core_port, port)) settings.push_back(std::move(s));
    OSProgram os(root, settings);
    ASSERT_GT(os.pid(), 0);
    ASSERT_TRUE(WaitReady(port)) << root.Read("/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return CoreReady(core_port); }, std::chrono::seconds(60)))
        << root.OsLog();
    auto first = AppPids(root.path(), "tarvellecore");
    ASSERT_EQ(first.size(), 1u) << "started once";

    // A public forward answers what the OS service answers.
    auto fans_core = Request(core_port, "GET", "/tvl/fan/list/bench");
    auto fans_os = Request(port, "GET", "/os/fan/list");
    EXPECT_EQ(fans_core.status, 200) << fans_core.head;
    EXPECT_EQ(Body(fans_core), Body(fans_os)) << fans_core.body;
    // The administrator logs in at the OS service; the core checks the token there.
    const std::string json = "Content-Type: application/json\r\n";
    ASSERT_EQ(OkJson(Request(port, "POST", "/os/user/register", json, R"({"username":"alice","password":"pw"})"))["code"],
              "A00200");
    auto login =
        OkJson(Request(port, "POST", "/os/user/login", json, R"({"username":"alice","password":"pw","deviceId":"tab"})"));
    ASSERT_EQ(login["code"], "A00200") << login.dump();
    const std::string who = "x-token: " + login["data"]["token"].get<std::string>() + "\r\nx-device-id: tab\r\n";
    EXPECT_EQ(Body(Request(core_port, "GET", "/tvl/user/list"))["code"], "A00401") << "no login, no list";
    auto users = Body(Request(core_port, "GET", "/tvl/user/list", who));
    ASSERT_EQ(users["code"], "A00200") << users.dump();
    ASSERT_EQ(users["data"].size(), 1u) << users.dump();
    EXPECT_EQ(users["data"][0]["username"], "alice");
    auto exported = Body(Request(core_port, "POST", "/tvl/tarvelle/device/export", who));
    EXPECT_EQ(exported["msg"], "The system mode is not normal") << "the OS service's own answer: " << exported.dump();
    auto perm = Body(Request(core_port, "GET", "/tvl/permission/verify?resourceType=app&resourceId=x", who));
    EXPECT_FALSE(perm["code"].get<std::string>().empty()) << perm.dump();
    EXPECT_NE(perm["code"], "A00401") << perm.dump();

    // It dies; the supervisor's health check (every 30 s, leaving records younger than
    // one period alone) brings it back within two periods.
    ::kill(first[0], SIGKILL);
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto now = AppPids(root.path(), "tarvellecore");
          return now.size() == 1 && now[0] != first[0] && CoreReady(core_port);
        },
        std::chrono::seconds(150)))
        << root.OsLog();
    EXPECT_EQ(os.Stop(), 0);
  }
  // On the appliance systemd ends the service's apps with it; here the test does.
  for (pid_t p : AppPids(root.path(), "tarvellecore")) ::kill(p, SIGKILL);
}

}  // namespace
}  // namespace tvl::cmd
