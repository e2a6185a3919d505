// A camera on the virtual appliance: the real OS service inside the appliance's
// network namespace opens the relay port in its firewall and closes it again, while
// the test camera answers from the local network (192.168.77.1) and the recording
// lands in the space.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "common/sutils/testing/wait.h"
#include "core/internal/rdb/testing/shared_pool.h"
#include "core/internal/tarvehttp/request.h"
#include "core/modules/tvlcore/internal/application/nvr/nvr.h"
#include "core/modules/tvlcore/internal/application/nvr/testing/camera.h"
#include "core/modules/tvlcore/pkg/kv/kv.h"
#include "os/cmd/tests/program.h"
#include "os/internal/osservice/network/testing/netns.h"

namespace tvl::core::nvr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using osservice::network::testing::VirtualNetwork;

// Lists the TVL-INPUT chain as iptables -S text, so a caller can search it for one port's rule. It
// reads the firewall of whatever network namespace the caller is in, so it has to be called from
// the body given to Run.
std::string Rules() {
  return sutils::RunCmdWithRes(sutils::Cmd("iptables", {"-t", "filter", "-S", "TVL-INPUT"})).out;
}

TEST(CameraOnTheVirtualAppliance, RelayPortOpensAndClosesInTheFirewallAndTheCameraRecords) {
  auto net = VirtualNetwork::Start();
  ASSERT_TRUE(net) << net.error().msg;
  ASSERT_TRUE((*net)->Ip({"addr", "add", "192.168.77.60/24", "dev", "eth0"}));
  ASSERT_TRUE((*net)->Ip({"link", "set", "eth0", "up"}));
  ASSERT_TRUE((*net)->Ip({"route", "add", "224.0.0.0/4", "dev", "eth0"}));
  // The second list is put in front of the camera's command, so the camera runs in the "-lan"
  // namespace and is reached over the virtual link, not over loopback.
  auto cam = testing::StartTestCamera({"--address", "192.168.77.1"},
                                      {"/usr/sbin/ip", "netns", "exec", (*net)->name() + "-lan"});
  ASSERT_NE(cam, nullptr);
  // The camera's output line begins with its port; std::stoi reads the leading digits and drops
  // what follows them.
  const std::string url = "rtsp://192.168.77.1:" + std::to_string(std::stoi(cam->line)) + "/h264";

  // The body returns its findings as JSON text and the assertions are made after Run. An early
  // "error" entry ends the body and is reported first. The limit of 240 s leaves room for both 60
  // s waits inside.
  auto out = (*net)->Run(
      [&] {
        json r;
        cmd::testutil::TempRoot root;
        root.Write("/tarvelle-mode", "2");
        const int port = cmd::testutil::FreePort();
        cmd::testutil::OSProgram os(root, {std::string(cmd::kListenSetting) + "=127.0.0.1:" + std::to_string(port)});
        if (!cmd::testutil::WaitReady(port)) {
          r["error"] = "the OS service did not start: " + root.Read("/stderr.txt");
          return r.dump();
        }
        // This has to come before StartCamera, because the request that opens the relay port goes
        // to this address.
        tarvehttp::SetOSSettings({"http://127.0.0.1:" + std::to_string(port), std::chrono::milliseconds(5000)});
        auto db = rdb::testing::OpenSharedPool({"tarve_system"}, {}, true, false);
        if (!db.pool) {
          r["error"] = "no database: " + db::testing::SharedPgError();
          return r.dump();
        }
        kv::UsePool(db.pool);
        sutils::ScopedRoot scoped(root.path());
        const osentity::UserGroupNamespace ann{"ann", "ann", "main"};
        auto c = nvrconfig::ParseCameraConfig(
            json{{"cameraName", "door"},
                 {"receiverConfig", {{"receiver", "rtsp-receiver"}, {"receiverConfig", {{"rtspUrl", url}}}}},
                 {"storageConfig", {{{"storage", "tarvelle"}, {"storageConfig", {{"rotateConf", json::object()}}}}}}}
                .dump());
        // The parsed text names no owner, so the owner is set by hand before the record is built
        // and stored under it.
        c->UGN = ann;
        if (auto s = nvrconfig::BuildCameraConfig(*c, false); !s) {
          r["error"] = s.error().msg;
          return r.dump();
        }
        (void)StartCamera(*c);
        // StartCamera returns before the camera runs, so the registration is polled for.
        r["running"] = sutils::testing::WaitUntil([&] { return RunningCamera(ann, "door") != nullptr; }, 60s, 50ms);
        auto rec = RunningCamera(ann, "door");
        // Port 0 stands for a camera that never ran and fails the port assertion below.
        r["port"] = rec ? nvrpkg::RedirectPort(rec->Ctx) : 0;
        r["rules_on"] = Rules();
        const std::string folder = sutils::RootPath(nvrplugins::RecordFolder(ann, "door"));
        // While the folder does not exist yet, the error code overload yields an empty iteration
        // and the wait goes on.
        r["recorded"] = sutils::testing::WaitUntil(
            [&] {
              std::error_code ec;
              for (const auto& e : fs::directory_iterator(folder, ec))
                if (fs::file_size(e.path(), ec) > 0) return true;
              return false;
            },
            60s, 100ms);
        r["stop"] = StopCamera("ann", "ann", "main", "door").has_value();
        // Read after the stop and before the delete, so a missing rule is the work of StopCamera
        // alone.
        r["rules_off"] = Rules();
        r["deleted"] = DelCamera("ann", "ann", "main", "door", true).has_value();
        r["folder_left"] = fs::exists(folder);
        kv::UsePool(nullptr);
        return r.dump();
      },
      std::chrono::seconds(240));
  ASSERT_TRUE(out) << out.error().msg;
  const json r = json::parse(*out);
  ASSERT_FALSE(r.contains("error")) << r.dump(1);
  EXPECT_TRUE(r["running"].get<bool>());
  const int port = r["port"];
  ASSERT_GT(port, 0);
  // The text after the number keeps a longer port from matching: "--dport 4100 -j ACCEPT" is not
  // found in a rule for port 41000.
  const std::string rule = "--dport " + std::to_string(port) + " -j ACCEPT";
  EXPECT_NE(r["rules_on"].get<std::string>().find(rule), std::string::npos) << r["rules_on"];
  EXPECT_TRUE(r["recorded"].get<bool>());
  EXPECT_TRUE(r["stop"].get<bool>());
  EXPECT_EQ(r["rules_off"].get<std::string>().find(rule), std::string::npos) << r["rules_off"];
  EXPECT_TRUE(r["deleted"].get<bool>());
  EXPECT_FALSE(r["folder_left"].get<bool>());
}

}  // namespace
}  // namespace tvl::core::nvr
