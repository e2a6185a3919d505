// The ONVIF routes on the virtual appliance as `make run` starts it, but inside the
// appliance's network namespace: the real OS service reports the interfaces, the core
// it starts probes on the first one, and the fake ONVIF camera of the local network's
// namespace answers the probe and the stream calls.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/modules/tvlcore/cmd/nvr/tests/lan.h"
#include "core/modules/tvlcore/tests/core_under_os.h"
#include "os/internal/osservice/network/network_handler.h"

namespace tvl::core::nvrapi {
namespace {

using json = nlohmann::json;
using onvif::testing::FakeCamera;

testing::Lan g_lan;
FakeCamera* g_cam = nullptr;

class OnvifUnderTheOSServiceTest : public tvlcore::testutil::CoreUnderTheOSService {
 protected:
  // The test moves into the appliance's namespace before the OS service starts, so
  // both programs run there.
  static void SetUpTestSuite() {
    g_lan.Start("");
    if (g_lan.error().empty()) g_cam = &g_lan.camera();
  }
  static void TearDownTestSuite() {
    g_cam = nullptr;
    g_lan.Stop();
  }
  void SetUp() override {
    ASSERT_TRUE(g_lan.error().empty()) << g_lan.error();
    CoreUnderTheOSService::SetUp();
  }
  // The OS service's connectivity probe pings the local network's router only.
  std::vector<std::string> MoreSettings() override {
    return {std::string(osservice::kProbeHostsEnv) + "=192.168.77.1,192.168.77.1"};
  }
};

TEST_F(OnvifUnderTheOSServiceTest, AClientFindsTheCameraAndReadsItsStreams) {
  g_cam->SetMode({{"profiles", {{{"token", "main"}, {"uri", "rtsp://192.168.77.1:8554/h264"}}}}});
  g_cam->ClearRequests();
  const std::vector<std::pair<std::string, std::string>> login{{"x-token", token_}, {"x-device-id", "dev1"}};
  auto found = tvlcore::testutil::Call(client_, CoreBase(), "GET", "/tvl/nvr/onvif/discovery", login, "");
  ASSERT_EQ(found.json.value("code", ""), "A00200") << found.json.dump() << "\n" << root_.OsLog().substr(0, 4000);
  const auto ifaces = tvlcore::testutil::Call(client_, OSBase(), "GET", "/os/ethernet/network/info", {}, "").json;
  ASSERT_EQ(found.json["data"], json::array({{{"url", g_cam->HostPort()}, {"name", "FakeCam"}}}))
      << found.json.dump() << "; the OS service reports " << ifaces.dump();
  auto seen = g_cam->Requests();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(ifaces["data"].is_array() && !ifaces["data"].empty()) << ifaces.dump();
  EXPECT_EQ(ifaces["data"][0].value("name", ""), "eth0");
  EXPECT_EQ(seen[0].value("from", ""), ifaces["data"][0].value("ipv4", "")) << "probed on the first interface";

  const std::string url = found.json["data"][0].value("url", "");
  auto streams = tvlcore::testutil::Call(client_, CoreBase(), "GET",
                                         "/tvl/nvr/onvif/streaming?url=" + url + "&username=admin&password=secret",
                                         login, "");
  EXPECT_EQ(streams.json.value("code", ""), "A00200") << streams.json.dump();
  EXPECT_EQ(streams.json["data"], json::parse(R"([{"profileToken":"main","rtspUrl":"rtsp://192.168.77.1:8554/h264"}])"))
      << streams.json.dump();
}

}  // namespace
}  // namespace tvl::core::nvrapi
