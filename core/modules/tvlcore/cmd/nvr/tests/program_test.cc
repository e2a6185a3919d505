// The camera routes through the real tarvellecore program in normal mode on a real
// PostgreSQL. The core runs in the virtual appliance's network namespace; the fake
// ONVIF camera answers probes and SOAP calls from the local network's namespace at
// 192.168.77.1, so the probe and its replies never touch this machine's network. The
// OS service's answers (ann's token, the interfaces, group rights) come from the
// fixture's stand-in.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/db/pg.h"
#include "common/db/testing/pg_env.h"
#include "common/web/client.h"
#include "core/modules/tvlcore/internal/application/nvr/onvif/testing/fake_camera.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/core_program.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"
#include "os/internal/osservice/network/testing/netns.h"

namespace tvl::core::nvrapi {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using onvif::testing::FakeCamera;
using stratafs::testing::Envelope;

constexpr char kLanHost[] = "192.168.77.1";
constexpr char kApplianceAddr[] = "192.168.77.10";

osservice::network::testing::VirtualNetwork* g_net = nullptr;
FakeCamera* g_cam = nullptr;
std::string g_setup_error;

bool Enter(const std::string& ns) {
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

json Profiles() {
  return {{{"token", "main"}, {"name", "Main"}, {"uri", "rtsp://192.168.77.1:8554/main"}},
          {{"token", "sub"}, {"name", "Sub"}, {"uri", "rtsp://192.168.77.1:8554/sub"}}};
}

class CameraProgramTest : public ::testing::Test {
 protected:
  // The test program moves into the appliance's namespace before anything of it
  // listens: the database, the OS stand-in and the core all live there.
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      g_setup_error = "needs root for the network namespaces";
      return;
    }
    auto net = osservice::network::testing::VirtualNetwork::Start();
    if (!net) {
      g_setup_error = net.error().msg;
      return;
    }
    g_net = net->release();
    (void)g_net->Ip({"addr", "add", std::string(kApplianceAddr) + "/24", "dev", "eth0"});
    (void)g_net->Ip({"link", "set", "eth0", "up"});
    std::string why;
    g_cam = FakeCamera::Start(kLanHost, g_net->name() + "-lan", true, &why).release();
    if (!g_cam) {
      g_setup_error = "no fake camera in the local network: " + why;
      return;
    }
    if (!Enter(g_net->name())) g_setup_error = "cannot enter the appliance's namespace";
  }
  static void TearDownTestSuite() {
    delete g_cam;
    g_cam = nullptr;
    delete g_net;
    g_net = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(g_setup_error.empty()) << g_setup_error;
    auto* pg = db::testing::SharedPg();
    ASSERT_NE(pg, nullptr) << db::testing::SharedPgError();
    auto admin = db::PgPool::Open({.conninfo = pg->BouncerConninfo()});
    ASSERT_TRUE(admin) << admin.error().msg;
    admin_ = std::move(*admin);
    for (const char* s : {"tarve_system", "tarve_group_common", "tarve_ann_main", "tarve_ann_private"}) {
      ASSERT_TRUE(admin_->Exec(std::string("DROP SCHEMA IF EXISTS \"") + s + "\" CASCADE"));
      ASSERT_TRUE(admin_->Exec(std::string("CREATE SCHEMA \"") + s + "\""));
    }
    char t[] = "/tmp/nvr-prog.XXXXXX";
    root_ = ::mkdtemp(t);
    stdfs::create_directories(root_ / "home/ann/main/syspool");
    stdfs::create_directories(root_ / "home/group/common/syspool");
    stdfs::create_directories(root_ / "userdata/tarvelle/.secret");
    std::ofstream(root_ / "userdata/tarvelle/.secret/pg-password") << pg->password;
    std::ofstream(root_ / "tarvelle-mode") << "3";
    os_.Set("/os/user/token/validate",
            Envelope("A00200", {{"username", "ann"}, {"token", "tok"}, {"expireAt", 4102444800000}}));
    os_.Set("/os/user/name/list", Envelope("A00200", json::array({"ann"})));
    os_.Set("/os/notify/publish/to/all", Envelope("A00200", nullptr));
    os_.Set("/os/fs/group/space/perm", Envelope("A00200", 7));
    os_.Set("/os/ethernet/network/info",
            Envelope("A00200", json::array({{{"name", "eth0"}, {"ipv4", kApplianceAddr}},
                                            {{"name", "eth1"}, {"ipv4", ""}}})));
    os_.Set("/os/ethernet/port/disable", Envelope("A00200", nullptr));
    os_.Set("/os/disk/pool/list", Envelope("A00200", json::array({{{"poolName", "syspool"}, {"poolLabel", "System"}}})));
    g_cam->SetMode({{"profiles", Profiles()}});
    g_cam->ClearRequests();
    core_.Start(root_, os_.Base(), {{"PGBOUNCER_HOST", "127.0.0.1"}, {"PGBOUNCER_PORT", std::to_string(pg->bouncer_port)}});
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline;) {
      auto r = admin_->Query("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'tarve_system'");
      if (r && r->Int(0, 0) > 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "the core did not make its tables; its standard error ends:\n" << core_.StderrTail();
  }
  void TearDown() override {
    core_.Stop();
    std::error_code ec;
    if (!root_.empty()) stdfs::remove_all(root_, ec);
  }

  struct Got {
    int status = 0;
    std::string body;
    json json;
    std::string Code() const { return json.value("code", ""); }
    std::string Msg() const { return json.value("msg", ""); }
  };
  Got Call(const std::string& method, const std::string& path, std::string body = "", const std::string& ns = "") {
    web::ClientRequest req;
    req.method = method;
    req.url = core_.Url(path);
    req.headers.Set("Accept-Language", "en-US");
    req.headers.Set("x-token", "tok");
    req.headers.Set("x-device-id", "dev1");
    if (!ns.empty()) req.headers.Set("x-namespace", ns);
    if (!body.empty()) {
      req.headers.Set("Content-Type", "application/json");
      req.body = std::move(body);
    }
    web::Client client;
    auto r = client.Do(std::move(req));
    if (!r) return {};
    auto all = (*r)->ReadAll();
    Got g{(*r)->Status(), all ? *all : "", nullptr};
    g.json = json::parse(g.body, nullptr, false);
    if (!g.json.is_object()) g.json = json::object();
    return g;
  }
  std::string CoreOutput() const {
    std::string all;
    for (const char* f : {"stdout.txt", "stderr.txt"}) {
      std::ifstream in(root_ / f);
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  stdfs::path root_;
  std::optional<db::PgPool> admin_;
  stratafs::testing::OSStandIn os_;
  stratafs::testing::CoreProgram core_;
};

// The probe of the appliance's first interface reaches the camera of the local network;
// its replies are read as the devices write them.
TEST_F(CameraProgramTest, DiscoveryListsTheCamerasThatAnswer) {
  const std::string host = g_cam->HostPort();
  struct Case {
    std::string what;
    json replies;
    std::string code;
    json data;  // or the message for a failure
  };
  const json found = {{{"url", host}, {"name", "FakeCam"}}};
  const Case cases[] = {
      {"one reply", {"plain"}, "A00200", found},
      {"several addresses in one reply: the first", {"multi"}, "A00200", found},
      {"no name scope", {"noname"}, "A00200", json::array()},
      {"an address without a path", {"nopath"}, "A00200", found},
      {"an address without any slash", {"noslash"}, "A00200", json::array()},
      {"the same camera twice", {"plain", "plain"}, "A00200", {found[0], found[0]}},
      {"no camera answers", json::array(), "A00200", json::array()},
      {"malformed XML", {"plain", "malformed"}, "A00500", "Start-end tags mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_cam->SetMode({{"replies", c.replies}, {"profiles", Profiles()}});
    g_cam->ClearRequests();
    auto r = Call("GET", "/tvl/nvr/onvif/discovery");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Code(), c.code) << r.body;
    if (c.code == "A00200") {
      EXPECT_EQ(r.json["data"], c.data) << r.body;
      EXPECT_EQ(r.Msg(), "ok");
    } else {
      EXPECT_EQ(r.Msg(), c.data.get<std::string>()) << r.body;
    }
    auto seen = g_cam->Requests();
    ASSERT_EQ(seen.size(), 1u) << "one probe a discovery";
    EXPECT_EQ(seen[0].value("kind", ""), "probe");
    EXPECT_EQ(seen[0].value("from", ""), kApplianceAddr) << "sent on the first interface";
  }
}

TEST_F(CameraProgramTest, TwoDiscoveriesAtOnceBothAnswer) {
  auto a = std::async(std::launch::async, [&] { return Call("GET", "/tvl/nvr/onvif/discovery"); });
  auto b = std::async(std::launch::async, [&] { return Call("GET", "/tvl/nvr/onvif/discovery"); });
  const json found = {{{"url", g_cam->HostPort()}, {"name", "FakeCam"}}};
  for (auto* f : {&a, &b}) {
    auto r = f->get();
    EXPECT_EQ(r.Code(), "A00200") << r.body;
    EXPECT_EQ(r.json["data"], found) << r.body;
  }
}

TEST_F(CameraProgramTest, DiscoveryWithoutInterfacesSaysSo) {
  for (const auto& answer : {Envelope("A00200", json::array()), Envelope("A00500", nullptr, "down")}) {
    os_.Set("/os/ethernet/network/info", answer);
    auto r = Call("GET", "/tvl/nvr/onvif/discovery");
    EXPECT_EQ(r.Code(), "A00500") << r.body;
    EXPECT_EQ(r.Msg(), "获取网卡信息失败") << r.body;
  }
}

TEST_F(CameraProgramTest, StreamAddressesOfAFoundCamera) {
  const std::string url = "/tvl/nvr/onvif/streaming?url=" + g_cam->HostPort();
  auto ok = Call("GET", url + "&username=admin&password=secret");
  EXPECT_EQ(ok.Code(), "A00200") << ok.body;
  EXPECT_EQ(ok.json["data"], json::parse(R"([{"profileToken":"main","rtspUrl":"rtsp://192.168.77.1:8554/main"},
                                             {"profileToken":"sub","rtspUrl":"rtsp://192.168.77.1:8554/sub"}])"))
      << ok.body;
  struct Case {
    std::string what, query;
    json profiles;
    std::string code, msg;
  };
  const Case cases[] = {
      {"wrong password", "&username=admin&password=Wr0ng-Pw", Profiles(), "A00500",
       "获取onvif设备profile失败,请确认用户名密码是否正确"},
      {"no login", "", Profiles(), "A00500", "获取onvif设备profile失败,请确认用户名密码是否正确"},
      {"a device without profiles", "&username=admin&password=secret", json::array(), "A00500",
       "获取onvif设备profile失败,请确认用户名密码是否正确"},
      {"profiles without stream addresses", "&username=admin&password=secret",
       {{{"token", "a"}, {"uri", ""}}, {{"token", "b"}, {"uri", ""}}}, "A00200", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_cam->SetMode({{"profiles", c.profiles}});
    auto r = Call("GET", url + c.query);
    EXPECT_EQ(r.Code(), c.code) << r.body;
    EXPECT_EQ(r.Msg(), c.msg) << r.body;
    if (c.code == "A00200") EXPECT_EQ(r.json["data"], json::array()) << r.body;
  }
  auto none = Call("GET", "/tvl/nvr/onvif/streaming?username=admin&password=secret");
  EXPECT_EQ(none.Code(), "A00500");
  EXPECT_EQ(none.Msg(), "onvifGatewayApi不能为空");
  // The password is neither logged nor kept.
  EXPECT_EQ(CoreOutput().find("Wr0ng-Pw"), std::string::npos);
}

// A device address of the appliance itself is refused before anything is sent to it.
TEST_F(CameraProgramTest, TheApplianceItselfIsNoDevice) {
  std::string why;
  auto local = FakeCamera::Start("127.0.0.1", "", false, &why);
  ASSERT_TRUE(local) << why;
  local->SetMode({{"profiles", Profiles()}});
  const std::string port = std::to_string(local->Port());
  for (const std::string& url : {"127.0.0.1:" + port, "localhost:" + port, std::string(kApplianceAddr) + ":" + port,
                                 "[::1]:" + port, "169.254.10.1:" + port, "0.0.0.0:" + port}) {
    SCOPED_TRACE(url);
    auto r = Call("GET", "/tvl/nvr/onvif/streaming?username=admin&password=secret&url=" + url);
    EXPECT_EQ(r.Code(), "A00500") << r.body;
    EXPECT_EQ(r.Msg(), "连接onvif设备失败") << r.body;
  }
  EXPECT_TRUE(local->Requests().empty());
}

}  // namespace
}  // namespace tvl::core::nvrapi
