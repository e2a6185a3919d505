// The disk, fan and metrics route groups through the real program as `make run`
// starts it: a sandbox root with the virtual appliance, normal mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "common/sutils/cmd.h"
#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/test_util.h"

extern char** environ;

namespace tvl::cmd {
namespace {

using namespace testutil;

nlohmann::json Json(const RawReply& r) { return nlohmann::json::parse(r.body, nullptr, false); }

TEST(DiskProgramTest, DiskFanAndMetricsRoutesAnswerThroughTheProgram) {
  TempRoot root;
  root.Write("/tarvelle-mode", "3");
  ASSERT_TRUE(SimInit(root));
  root.Write("/tarvelle/app/tarvelle/smart-metric.sh", "#!/bin/sh\necho 'smartmon_device_smart_healthy{disk=\"/dev/sda\"} 1'\n");
  ::chmod((root / "/tarvelle/app/tarvelle/smart-metric.sh").c_str(), 0755);
  const int port = FreePort();
  OSProgram program(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)});
  ASSERT_GT(program.pid(), 0);
  ASSERT_TRUE(WaitReady(port, std::chrono::seconds(120))) << root.Read("/stderr.txt");

  auto info = Json(Request(port, "GET", "/os/disk/info"));
  ASSERT_EQ(info.value("code", ""), "A00200") << info.dump();
  std::vector<std::string> names;
  for (const auto& d : info["data"]) names.push_back(d["diskInfo"]["name"]);
  EXPECT_EQ(names.size(), 4u) << info.dump();

  // Without an administrator account behind the caller, a change is refused.
  auto mount = Json(Request(port, "POST", "/os/disk/mount?deviceName=sdb", "x-username: ann\r\n"));
  EXPECT_EQ(mount.value("code", ""), "A00403") << mount.dump();
  auto bad = Json(Request(port, "GET", "/os/disk/info/by/name?deviceName=../sda"));
  EXPECT_EQ(bad.value("code", ""), "A00400");

  // The fan controller finds the virtual chip's connected fan.
  nlohmann::json fans;
  EXPECT_TRUE(WaitUntil([&] {
    fans = Json(Request(port, "GET", "/os/fan/list"));
    return fans.value("code", "") == "A00200";
  }, std::chrono::seconds(20))) << fans.dump();
  EXPECT_EQ(fans["data"][0]["sensor"], "fan1");

  auto metrics = Request(port, "GET", "/os/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.body, "smartmon_device_smart_healthy{disk=\"/dev/sda\"} 1");
}

}  // namespace
}  // namespace tvl::cmd
