// The "/os/app" routes through the real tarvelleos as `make run` starts it: a new
// appliance (mode 2, the database not started) with the core's preset descriptor in
// its root, as scripts/run.sh lays it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/test_util.h"

namespace tvl::cmd {
namespace {

using namespace testutil;

nlohmann::json Json(const RawReply& r) {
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

  auto presets = Json(Request(port, "GET", "/os/app/preset/list"));
  ASSERT_EQ(presets["code"], "A00200") << presets.dump();
  ASSERT_EQ(presets["data"].size(), 1u);
  EXPECT_EQ(presets["data"][0]["appCode"], "tarvellecore");
  EXPECT_EQ(Json(Request(port, "GET", "/os/app/normal/list"))["data"], nullptr);

  // The database is not up in this mode: the record comes from the descriptor.
  auto info = Json(Request(port, "GET", "/os/app/info?appCode=tarvellecore"));
  EXPECT_EQ(info["data"]["appAddr"], "127.0.0.1:40100");
  EXPECT_FALSE(info["data"].contains("appDSN"));

  auto bad = Json(Request(port, "GET", "/os/app/info?appCode=..%2Fx", "Accept-Language: zh-CN\r\n"));
  EXPECT_EQ(bad["code"], "A00400");
  EXPECT_EQ(bad["msg"], "参数错误");
  auto missing = Json(Request(port, "GET", "/os/app/info/by/user?appCode=nothing", "Accept-Language: de-DE\r\n"));
  EXPECT_EQ(missing["code"], "A00400");
  EXPECT_EQ(missing["msg"], "App existiert nicht");
}

}  // namespace
}  // namespace tvl::cmd
