// The factory and assembly route sets, the kernel parameters and the congestion route
// through the real program as `make run` starts it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/test_util.h"

namespace tvl::cmd {
namespace {

using namespace testutil;
using ::testing::HasSubstr;

nlohmann::json Call(int port, const std::string& method, const std::string& target) {
  RawReply r = Request(port, method, target);
  EXPECT_EQ(r.status, 200) << method << " " << target << " " << r.body;
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

TEST(FactoryProgramTest, BoardFinishMovesToAssemblyAndPowersOff) {
  TempRoot root;
  root.Write("/tarvelle-mode", "1");
  int port = FreePort();
  OSProgram p(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)}, {"test"});
  ASSERT_TRUE(WaitReady(port)) << root.Read("/stderr.txt");
  // The board configuration arrives as a multipart form.
  const std::string yaml = "main-board:\n  name: \"T2\"\n  manufacturer:\n    logo: false\n";
  const std::string form = "--b1\r\nContent-Disposition: form-data; name=\"config\"; filename=\"c.yaml\"\r\n\r\n" +
                           yaml + "\r\n--b1--\r\n";
  auto cfg = RawExchange(port, "POST /os/board/config HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                               "Content-Type: multipart/form-data; boundary=b1\r\nContent-Length: " +
                                   std::to_string(form.size()) + "\r\n\r\n" + form);
  auto cfg_json = nlohmann::json::parse(cfg.body, nullptr, false);
  ASSERT_FALSE(cfg_json.is_discarded()) << cfg.body;
  EXPECT_EQ(cfg_json["code"], "A00200") << cfg.body;
  EXPECT_EQ(cfg_json["data"]["MainBoardConf"]["name"], "T2") << cfg.body;
  EXPECT_EQ(root.Read("/oem/board-config"), yaml);

  // No test result yet: refused, nothing changes.
  auto refused = Call(port, "POST", "/os/board/finish");
  EXPECT_EQ(refused["code"], "A00500");
  EXPECT_EQ(refused["msg"], "自动化测试失败");
  root.Write("/userdata/tarvelle/factory/autotest-state", "passed\n");
  auto done = Call(port, "GET", "/os/board/finish");
  EXPECT_EQ(done["code"], "A00200") << done.dump();
  EXPECT_EQ(root.Read("/tarvelle-mode"), "12");
  EXPECT_TRUE(WaitUntil([&] { return root.Read("/sim/power.log").find("shutdown -h now") != std::string::npos; },
                        std::chrono::seconds(15)));
  // The kernel parameters of the start went to the stand-in, under the root.
  EXPECT_THAT(root.Read("/sim/sysctl.log"), HasSubstr("net.core.default_qdisc=fq"));
  EXPECT_EQ(p.Stop(), 0);
}

TEST(FactoryProgramTest, CombineFinishWaitsForTheRunningTest) {
  TempRoot root;
  root.Write("/tarvelle-mode", "12");
  root.Write("/userdata/tarvelle/factory/autotest-state", "running");
  int port = FreePort();
  OSProgram p(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)}, {"test"});
  ASSERT_TRUE(WaitReady(port)) << root.Read("/stderr.txt");
  auto r = Call(port, "PUT", "/os/combine/finish");
  EXPECT_EQ(r["code"], "A00500");
  EXPECT_EQ(r["msg"], "等待自动化测试完成");
  // The factory set's route is not served in assembly mode.
  EXPECT_EQ(Request(port, "POST", "/os/board/finish").status, 404);
  EXPECT_EQ(root.Read("/tarvelle-mode"), "12");
  EXPECT_EQ(p.Stop(), 0);
}

// On the virtual appliance (its disks, an idle udev monitor) the service ends on
// SIGTERM in the factory and the assembly mode as in every other: its handlers stop,
// and nothing holds the exit.
TEST(FactoryProgramTest, EndsOnSigtermInFactoryAndAssemblyMode) {
  for (const char* mode : {"1", "12"}) {
    SCOPED_TRACE(std::string("mode ") + mode);
    TempRoot root;
    ASSERT_TRUE(SimInit(root));
    root.Write("/tarvelle-mode", mode);
    int port = FreePort();
    OSProgram p(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)}, {"test"});
    ASSERT_TRUE(WaitReady(port)) << root.Read("/stderr.txt");
    // The monitor of disk events runs, waiting for the next event.
    ASSERT_TRUE(WaitUntil([&] { return root.OsLog().find("[System Service] init success.") != std::string::npos; },
                          std::chrono::seconds(15)));
    EXPECT_EQ(p.Stop(), 0) << root.OsLog();
    EXPECT_NE(root.OsLog().find("完成退出清理逻辑"), std::string::npos);
  }
}

}  // namespace
}  // namespace tvl::cmd
