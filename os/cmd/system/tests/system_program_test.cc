// The system routes ("/os/system") through the real program as `make run` starts it:
// a sandbox root with the virtual appliance, normal mode.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/system_pool.h"
#include "os/cmd/tests/test_util.h"

namespace tvl::cmd {
namespace {

using namespace testutil;

// One program run serves all requests in turn, so the cases build on each other: the zone reads
// "UTC" first and "Europe/Berlin" only after the POST that sets it. The refused "Mars/Olympus" in
// between must leave no trace, and the refused week plan must leave the shutdown plan at 0.
TEST(SystemProgramTest, SystemRoutesAnswerThroughTheProgram) {
  TempRoot root;
  root.Write("/tarvelle-mode", "3");
  // The pool and the files below must be in place before the program starts.
  ASSERT_TRUE(MakeSystemPool(root));
  // The system's desktop background where `make run` installs it.
  const char* build = std::getenv("TARVELLE_BUILD_DIR");
  // The environment variable wins over the build folder compiled into the test.
  std::ifstream picture(std::string(build ? build : TVL_TEST_BUILD_DIR) + "/share/tarvelle1920x1080.png",
                        std::ios::binary);
  // Stops here when the picture is not built, instead of failing later on a missing desktop image.
  ASSERT_TRUE(picture);
  root.Write("/root/.config/tarvelle1920x1080.png",
             std::string((std::istreambuf_iterator<char>(picture)), std::istreambuf_iterator<char>()));
  const int port = FreePort();
  OSProgram program(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)});
  ASSERT_GT(program.pid(), 0);
  ASSERT_TRUE(WaitReady(port, std::chrono::seconds(120))) << root.Read("/stderr.txt");

  // For data, nullptr is a real JSON null that the reply must match, while discarded means the
  // field is not compared.
  struct Case {
    std::string method, target, body, code, msg;
    nlohmann::json data;  // checked when not discarded
  } cases[] = {
      {"GET", "/os/system/timezone", "", "A00200", "ok", "UTC"},
      {"POST", "/os/system/timezone", "", "A00400", "Parameter error", nlohmann::json::value_t::discarded},
      {"POST", "/os/system/timezone?zone=Mars/Olympus", "", "A00500",
       "Failed to set time zone: Invalid or unknown time zone", nullptr},
      {"POST", "/os/system/timezone?zone=Europe/Berlin", "", "A00200", "ok", nullptr},
      {"GET", "/os/system/timezone", "", "A00200", "ok", "Europe/Berlin"},
      {"GET", "/os/system/power/schedule", "", "A00200", "ok",
       nlohmann::json::parse(R"({"mode":0,"daySchedule":null,"weekSchedule":null})")},
      {"POST", "/os/system/power/schedule", "not json", "A00400", "Parameter error",
       nlohmann::json::value_t::discarded},
      {"POST", "/os/system/power/schedule", R"({"mode":2,"weekSchedule":[[],[],[],[],[],[]]})", "A00500",
       "周规则需要全部配置", nullptr},
      {"GET", "/os/system/shutdown/plan", "", "A00200", "ok", 0},
      {"POST", "/os/system/shutdown/cancel", "", "A00200", "ok", nullptr},
  };
  for (const auto& c : cases) {
    // The language header fixes the texts that are translated, such as "Parameter error". The week
    // plan's message is expected in Chinese all the same.
    auto r = Json(Request(port, c.method, c.target, "Accept-Language: en-US\r\n", c.body));
    EXPECT_EQ(r.value("code", ""), c.code) << c.target << " " << r.dump();
    EXPECT_EQ(r.value("msg", ""), c.msg) << c.target << " " << r.dump();
    if (!c.data.is_discarded()) { EXPECT_EQ(r["data"], c.data) << c.target << " " << r.dump(); }
  }
  auto zones = Json(Request(port, "GET", "/os/system/timezones"));
  EXPECT_GT(zones["data"].size(), 100u);

  // The desktop shows the annotated picture, a JPEG drawn from the system's background.
  const std::string want = "background-image=" + root.path() + "/tmp/backdrop_image.jpg\n";
  // The picture is drawn in the background after the start, so wait up to 600 × 50 ms, 30 seconds,
  // for the setting to appear.
  for (int i = 0; i < 600 && root.Read("/root/.config/weston.ini").find(want) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The loop also ends when time runs out, so the setting is checked once more, with the program's
  // stderr shown on failure.
  EXPECT_NE(root.Read("/root/.config/weston.ini").find(want), std::string::npos)
      << root.Read("/root/.config/weston.ini") << root.Read("/stderr.txt");
  // These three bytes open a JPEG, so a plain copy of the PNG background would fail here.
  EXPECT_TRUE(root.Read("/tmp/backdrop_image.jpg").starts_with("\xff\xd8\xff"));
}

}  // namespace
}  // namespace tvl::cmd
