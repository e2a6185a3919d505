#include "os/cmd/factory/factory.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/osentity/system_mode.h"
#include "common/product/board_config.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "common/sutils/testing/sandbox_root.h"
#include "os/cmd/disk/testing/route_server.h"

namespace tvl::factory {
namespace {

namespace fs = std::filesystem;

class FactoryRoot : public sutils::testing::SandboxRootTest {
 protected:
  void SetUp() override {
    SandboxRootTest::SetUp();
    SetPowerOffDelayForTesting(std::chrono::milliseconds(20));
  }
  bool ShutdownRecorded() {
    for (int i = 0; i < 250; ++i) {
      if (Read("/sim/power.log").find("shutdown -h now") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST_F(FactoryRoot, FinishRoutesByTestStateAndMode) {
  diskroutes::testing::RouteServer server("/os", [](web::RouteGroup& g) {
    RegisterFactoryRoutes(g);
    RegisterCombineRoutes(g);
  });
  struct Case {
    std::string name;
    std::string route;
    std::string state;  // "" = no state file
    int mode;
    std::string code, msg;
    int mode_after;
    bool powers_off;
  } cases[] = {
      {"board: no test result", "/board/finish", "", 1, "A00500", "自动化测试失败", 1, false},
      {"board: test running", "/board/finish", "running", 1, "A00500", "等待自动化测试完成", 1, false},
      {"board: test failed", "/board/finish", "failed", 1, "A00500", "自动化测试失败", 1, false},
      {"board: passed", "/board/finish", "passed\n", 1, "A00200", "ok", 12, true},
      {"board: again", "/board/finish", "passed", 12, "A00500", "组装状态设置成功", 12, false},
      {"combine: running", "/combine/finish", "running", 12, "A00500", "等待自动化测试完成", 12, false},
      {"combine: passed", "/combine/finish", "passed", 12, "A00200", "ok", 2, true},
      {"combine: again", "/combine/finish", "passed", 2, "A00500", "初始化状态设置成功", 2, false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(root_ + "/sim/power.log", ec);
    fs::remove(root_ + std::string(kAutoTestStateDefault), ec);
    if (!c.state.empty()) Write(std::string(kAutoTestStateDefault), c.state);
    ASSERT_TRUE(osentity::SetSystemMode(c.mode)) << c.name;
    auto r = server.Call(c.name.starts_with("board") ? "GET" : "POST", c.route);
    EXPECT_EQ(r.json.value("code", ""), c.code) << c.name;
    EXPECT_EQ(r.json.value("msg", ""), c.msg) << c.name;
    EXPECT_TRUE(r.json["data"].is_null()) << c.name;
    EXPECT_EQ(*osentity::GetSystemMode(), c.mode_after) << c.name;
    if (c.powers_off) {
      EXPECT_TRUE(ShutdownRecorded()) << c.name;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      EXPECT_EQ(Read("/sim/power.log"), "<missing>") << c.name;
    }
  }
}

TEST_F(FactoryRoot, ModelFixByDMIProductName) {
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("simctl", {"init"})));
  fs::create_directories(root_ + "/oem");
  struct Case {
    std::string product;
    std::string model;
  } cases[] = {{"ZQ9", "ZQ9"}, {"ZQ9 MAX", "ZQ9 MAX"}, {"", "ZQ9 MAX"}, {"Other Box", "ZQ9 MAX"}};
  for (const auto& c : cases) {
    auto st = nlohmann::json::parse(Read("/sim/state.json"));
    st["dmi"]["system_product"] = c.product;
    Write("/sim/state.json", st.dump());
    EXPECT_EQ(DoModelFix(), c.model) << c.product;
    auto conf = product::ParseBoardConfig(Read("/oem/board-config"));
    ASSERT_TRUE(conf) << c.product;
    const auto& b = conf->MainBoardConf;
    EXPECT_EQ(b.Name, c.model);
    EXPECT_EQ(b.BrandName, "VANTERHOLM");
    EXPECT_EQ(b.Channel, "1002");
    EXPECT_TRUE(b.Manufacturer.Logo);
    EXPECT_TRUE(b.PrimaryVisual);
    ASSERT_EQ(b.Sata.size(), 5u);
    EXPECT_EQ(b.Sata[0].HCTL, "4:0:0:0");
    EXPECT_EQ(b.Sata[4].SlotNum, 5);
    ASSERT_EQ(b.Leds.size(), 6u);
    EXPECT_EQ(b.Leds[5].Label, "system");
    EXPECT_EQ(b.Leds[5].Red.Register, "12");
  }
  (void)sutils::RunCmd(sutils::Cmd("simctl", {"stop-all"}));
}

TEST_F(FactoryRoot, FactoryMDNSRecordCarriesTheSerial) {
  Write("/oem/tarvelle-sn", " SN-42\n");
  auto info = FactoryMDNSInfo();
  EXPECT_EQ(info.Type, "_tvl-factory._tcp");
  EXPECT_EQ(info.Port, 40000);
  EXPECT_EQ(info.ID, "");
  EXPECT_EQ(info.Text, (std::map<std::string, std::string>{{"sn", "SN-42"}}));
  AddFactoryMDNS(nullptr);  // no network service: logged and skipped
}

}  // namespace
}  // namespace tvl::factory
