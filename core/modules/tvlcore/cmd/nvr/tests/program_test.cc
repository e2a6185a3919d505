// The camera routes through the real tarvellecore program in normal mode on a real
// PostgreSQL. The core runs in the virtual appliance's network namespace; the fake
// ONVIF camera answers probes and SOAP calls from the local network's namespace at
// 192.168.77.1, so the probe and its replies never touch this machine's network. The
// OS service's answers (ann's token, the interfaces, group rights) come from the
// fixture's stand-in.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sutils/owned_fd.h"
#include "common/web/client.h"
#include "core/modules/tvlcore/cmd/nvr/tests/lan.h"
#include "core/modules/tvlcore/cmd/stratafs/tests/pg_program_fixture.h"
#include "core/modules/tvlcore/internal/application/nvr/onvif/testing/fake_camera.h"
#include "core/modules/tvlcore/internal/application/nvr/testing/camera.h"

namespace tvl::core::nvrapi {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using onvif::testing::FakeCamera;
using stratafs::testing::Envelope;

using testing::kLanHost;
constexpr char kApplianceAddr[] = "192.168.77.10";

testing::Lan g_lan;
FakeCamera* g_cam = nullptr;

// The test RTSP camera of the local network and its port.
std::unique_ptr<nvr::testing::Child> g_rtsp;
std::string g_rtsp_port;

// A stream of the test RTSP camera.
std::string Rtsp(const std::string& mount) { return "rtsp://" + std::string(kLanHost) + ":" + g_rtsp_port + "/" + mount; }

json Profiles() {
  return {{{"token", "main"}, {"name", "Main"}, {"uri", Rtsp("h264")}},
          {{"token", "sub"}, {"name", "Sub"}, {"uri", Rtsp("h265")}}};
}

// The `ip` program itself (platform/sim plays another one first on PATH).
std::string IpProgram() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return p;
  return "ip";
}

class CameraProgramTest : public stratafs::PgProgramTest {
 protected:
  // The test program moves into the appliance's namespace before anything of it
  // listens: the database, the OS stand-in and the core all live there.
  static void SetUpTestSuite() {
    g_lan.Start(kApplianceAddr, [] {
      g_rtsp = nvr::testing::StartTestCamera({"--address", kLanHost}, {IpProgram(), "netns", "exec", g_lan.LanName()});
      if (!g_rtsp) return std::string("no test RTSP camera in the local network");
      g_rtsp_port = g_rtsp->line.substr(0, g_rtsp->line.find_first_of("\r\n"));
      // The appliance's way out goes through the local network's router, as on the
      // appliance (the cameras' relays are multicast).
      (void)g_lan.net().Ip({"route", "add", "default", "via", kLanHost, "dev", "eth0"});
      return std::string();
    });
    if (g_lan.error().empty()) g_cam = &g_lan.camera();
  }
  static void TearDownTestSuite() {
    g_rtsp.reset();
    g_cam = nullptr;
    g_lan.Stop();
  }

  void SetUp() override {
    ASSERT_TRUE(g_lan.error().empty()) << g_lan.error();
    PgProgramTest::SetUp();
  }
  // ann's group rights, the appliance's interfaces, its firewall and pools.
  void BeforeStart() override {
    os_.Set("/os/fs/group/space/perm", Envelope("A00200", 7));
    os_.Set("/os/ethernet/network/info",
            Envelope("A00200", json::array({{{"name", "eth0"}, {"ipv4", kApplianceAddr}},
                                            {{"name", "eth1"}, {"ipv4", ""}}})));
    os_.Set("/os/ethernet/port/disable", Envelope("A00200", nullptr));
    os_.Set("/os/disk/pool/list", Envelope("A00200", json::array({{{"poolName", "syspool"}, {"poolLabel", "System"}}})));
    stdfs::create_directories(root_ / "home/group/common/syspool");
    g_cam->SetMode({{"profiles", Profiles()}});
    g_cam->ClearRequests();
  }
  // The stand-in decoder elements of the viewer.
  std::map<std::string, std::string> ExtraEnv() override {
    const char* build = std::getenv("TARVELLE_BUILD_DIR");
    return {{"GST_PLUGIN_PATH", std::string(build ? build : ".") + "/platform/sim/gst"}};
  }

  struct Got {
    int status = 0;
    std::string body;
    nlohmann::json json;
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
  // The recording folder of a camera of ann's main space.
  stdfs::path Recordings(const std::string& camera) const {
    return root_ / "home/ann/main/syspool/.tarvelle/appdata/nvr" / camera;
  }
  // Bytes recorded in the folder so far.
  uintmax_t Recorded(const std::string& camera) const {
    uintmax_t n = 0;
    std::error_code ec;
    if (!stdfs::is_directory(Recordings(camera), ec)) return 0;
    for (const auto& e : stdfs::directory_iterator(Recordings(camera), ec))
      if (e.is_regular_file(ec)) n += e.file_size(ec);
    return n;
  }
  // Waits (bounded) until the folder holds more than `than` bytes.
  bool AwaitRecorded(const std::string& camera, uintmax_t than) const {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90); std::chrono::steady_clock::now() < until;) {
      if (Recorded(camera) > than) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  std::string CoreOutput() const {
    std::string all;
    for (const char* f : {"stdout.txt", "stderr.txt"}) {
      std::ifstream in(root_ / f);
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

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

TEST_F(CameraProgramTest, DiscoveryFailuresSaySo) {
  // The discovery port taken by another program of the appliance.
  {
    sutils::OwnedFd other(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(3702);
    ASSERT_EQ(::bind(other.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    auto r = Call("GET", "/tvl/nvr/onvif/discovery");
    EXPECT_EQ(r.Code(), "A00500") << r.body;
    EXPECT_EQ(r.Msg(), "bind: Address already in use") << r.body;
  }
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
  EXPECT_EQ(ok.json["data"], json::parse(R"([{"profileToken":"main","rtspUrl":")" + Rtsp("h264") + R"("},
                                             {"profileToken":"sub","rtspUrl":")" + Rtsp("h265") + R"("}])"))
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
    if (c.code == "A00200") {
      EXPECT_EQ(r.json["data"], json::array()) << r.body;
    }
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

// A camera record with a receiver and a recording stage, as a client sends it.
json Camera(const std::string& name, const std::string& mount = "h264") {
  json j = {{"receiverConfig", {{"receiver", "rtsp-receiver"},
                                {"receiverConfig", {{"rtspUrl", Rtsp(mount)}}}}},
            {"storageConfig", {{{"storage", "tarvelle"},
                                {"storageConfig", {{"rotateConf", {{"maxSize", 0}, {"maxAge", 0}, {"rotationTime", 10}}}}}}}}};
  if (!name.empty()) j["cameraName"] = name;
  return j;
}
// The record as stored: every stage list the client left out holds one empty object.
json Stored(const std::string& name, const std::string& mount = "h264") {
  json j = Camera(name, mount);
  for (const char* k : {"detectorConfigs", "recorderConfig", "viewerConfig", "notifierConfig"})
    j[k] = json::array({json::object()});
  return j;
}

// A found camera becomes a camera of the space whose recordings appear; it is listed,
// updated, stopped, started and deleted through the routes.
TEST_F(CameraProgramTest, ACameraIsAddedRecordedManagedAndDeleted) {
  auto add = Call("POST", "/tvl/nvr/camera/add", Camera("door").dump());
  ASSERT_EQ(add.Code(), "A00200") << add.body;
  EXPECT_EQ(add.Msg(), "ok");
  ASSERT_TRUE(AwaitRecorded("door", 0)) << "no recording; the core's output ends:\n" << core_.StderrTail();

  // The same name again: refused, and the first camera keeps recording.
  auto again = Call("POST", "/tvl/nvr/camera/add", Camera("door", "h265").dump());
  EXPECT_EQ(again.Code(), "A00500") << again.body;
  EXPECT_EQ(again.Msg(), "摄像机名称已存在");
  const auto before = Recorded("door");
  EXPECT_TRUE(AwaitRecorded("door", before)) << "the first camera goes on recording";

  auto list = Call("GET", "/tvl/nvr/camera/list");
  ASSERT_EQ(list.Code(), "A00200") << list.body;
  EXPECT_EQ(list.json["data"], json::array({Stored("door")})) << list.body;
  auto info = Call("GET", "/tvl/nvr/camera/info?cameraName=door");
  ASSERT_EQ(info.Code(), "A00200") << info.body;
  EXPECT_EQ(info.json["data"], Stored("door")) << info.body;

  // Updated while it runs: the new address is stored (any name in the body is the
  // query's).
  auto upd = Call("POST", "/tvl/nvr/camera/update?cameraName=door", Camera("other", "h265").dump());
  EXPECT_EQ(upd.Code(), "A00200") << upd.body;
  info = Call("GET", "/tvl/nvr/camera/info?cameraName=door");
  EXPECT_EQ(info.json["data"]["receiverConfig"], Camera("door", "h265")["receiverConfig"]) << info.body;
  EXPECT_EQ(info.json["data"].value("cameraName", ""), "door") << info.body;

  // Stopped (twice), started again by name.
  for (int i = 0; i < 2; ++i) {
    auto stop = Call("POST", "/tvl/nvr/camera/stream/stop?cameraName=door");
    EXPECT_EQ(stop.Code(), "A00200") << stop.body;
  }
  auto start = Call("POST", "/tvl/nvr/camera/stream/start?cameraName=door");
  EXPECT_EQ(start.Code(), "A00200") << start.body;
  const auto restarted = Recorded("door");
  EXPECT_TRUE(AwaitRecorded("door", restarted)) << "recording again after the start";

  // Deleted without cleanStorage: the recordings stay.
  auto del = Call("POST", "/tvl/nvr/camera/del?cameraName=door");
  EXPECT_EQ(del.Code(), "A00200") << del.body;
  EXPECT_GT(Recorded("door"), 0u);
  list = Call("GET", "/tvl/nvr/camera/list");
  EXPECT_EQ(list.Code(), "A00200") << list.body;
  EXPECT_EQ(list.json["data"], json::array()) << list.body;

  // With cleanStorage the recordings go with the camera.
  ASSERT_EQ(Call("POST", "/tvl/nvr/camera/add", Camera("yard").dump()).Code(), "A00200");
  ASSERT_TRUE(AwaitRecorded("yard", 0)) << core_.StderrTail();
  del = Call("POST", "/tvl/nvr/camera/del?cameraName=yard&cleanStorage=true");
  EXPECT_EQ(del.Code(), "A00200") << del.body;
  EXPECT_FALSE(stdfs::exists(Recordings("yard")));
}

TEST_F(CameraProgramTest, CameraRoutesRefuseWhatTheyCannotDo) {
  struct Case {
    std::string what, method, target, body, code, msg;
  };
  const std::string param = "Parameter error";
  const std::string not_stored = "摄像头配置不存在";
  const Case cases[] = {
      {"add of a body that is no JSON", "POST", "/tvl/nvr/camera/add", "{not json", "A00400", param},
      {"add of a record of the wrong shape", "POST", "/tvl/nvr/camera/add", R"({"cameraName":5})", "A00400", param},
      {"add with another receiver", "POST", "/tvl/nvr/camera/add",
       R"({"cameraName":"x","receiverConfig":{"receiver":"usb"}})", "A00500", "类型错误"},
      {"add with a detector", "POST", "/tvl/nvr/camera/add",
       R"({"cameraName":"x","receiverConfig":{"receiver":"rtsp-receiver","receiverConfig":{"rtspUrl":"rtsp://192.168.77.1:8554/h264"}},"detectorConfigs":[{"detector":"motion"}]})",
       "A00500", "类型错误"},
      {"update without a name", "POST", "/tvl/nvr/camera/update", Camera("x").dump(), "A00400", param},
      {"update of a body that is no JSON", "POST", "/tvl/nvr/camera/update?cameraName=x", "[", "A00400", param},
      {"update of a camera that is not stored", "POST", "/tvl/nvr/camera/update?cameraName=x", Camera("x").dump(),
       "A00500", not_stored},
      {"start of a name that is not stored", "POST", "/tvl/nvr/camera/stream/start?cameraName=x", "", "A00500",
       not_stored},
      {"start without a name", "POST", "/tvl/nvr/camera/stream/start", "", "A00500", not_stored},
      {"stop without a name", "POST", "/tvl/nvr/camera/stream/stop", "", "A00400", param},
      {"stop of a camera that is not stored", "POST", "/tvl/nvr/camera/stream/stop?cameraName=x", "", "A00500",
       not_stored},
      {"delete without a name", "POST", "/tvl/nvr/camera/del", "", "A00400", param},
      {"delete of a camera that is not stored", "POST", "/tvl/nvr/camera/del?cameraName=x", "", "A00500", not_stored},
      {"info without a name", "GET", "/tvl/nvr/camera/info", "", "A00400", param},
      {"info of a camera that is not stored", "GET", "/tvl/nvr/camera/info?cameraName=x", "", "A00500", not_stored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Code(), c.code) << r.body;
    EXPECT_EQ(r.Msg(), c.msg) << r.body;
  }
  auto list = Call("GET", "/tvl/nvr/camera/list");
  EXPECT_EQ(list.Code(), "A00200") << list.body;
  EXPECT_EQ(list.json["data"], json::array()) << "nothing was stored: " << list.body;
}

// A record without a name gets a fresh one; the same name in another space is another
// camera.
TEST_F(CameraProgramTest, NamesAreTheSpacesOwn) {
  auto add = Call("POST", "/tvl/nvr/camera/add", Camera("").dump());
  ASSERT_EQ(add.Code(), "A00200") << add.body;
  auto list = Call("GET", "/tvl/nvr/camera/list");
  ASSERT_EQ(list.json["data"].size(), 1u) << list.body;
  const std::string name = list.json["data"][0].value("cameraName", "");
  EXPECT_EQ(name.size(), 36u) << name;
  EXPECT_EQ(Call("POST", "/tvl/nvr/camera/del?cameraName=" + name).Code(), "A00200");

  ASSERT_EQ(Call("POST", "/tvl/nvr/camera/add", Camera("gate").dump()).Code(), "A00200");
  auto group = Call("POST", "/tvl/nvr/camera/add", Camera("gate").dump(), "common");
  EXPECT_EQ(group.Code(), "A00200") << group.body;
  EXPECT_EQ(Call("GET", "/tvl/nvr/camera/list", "", "common").json["data"].size(), 1u);
  EXPECT_EQ(Call("POST", "/tvl/nvr/camera/del?cameraName=gate", "", "common").Code(), "A00200");
  EXPECT_EQ(Call("POST", "/tvl/nvr/camera/del?cameraName=gate").Code(), "A00200");
}

// The private space needs its PIN pass; a group space the rights each route needs.
TEST_F(CameraProgramTest, SpacesWithoutTheirPassOrRightsAreRefused) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/tvl/nvr/camera/add"}, {"POST", "/tvl/nvr/camera/del?cameraName=x"},
      {"POST", "/tvl/nvr/camera/update?cameraName=x"}, {"POST", "/tvl/nvr/camera/stream/start?cameraName=x"},
      {"POST", "/tvl/nvr/camera/stream/stop?cameraName=x"}, {"GET", "/tvl/nvr/camera/info?cameraName=x"},
      {"GET", "/tvl/nvr/camera/list"}, {"GET", "/tvl/nvr/onvif/discovery"},
      {"GET", "/tvl/nvr/onvif/streaming?url=192.168.77.1:1"}};
  g_cam->ClearRequests();
  for (const auto& [method, target] : routes) {
    SCOPED_TRACE(method + " " + target);
    auto r = Call(method, target, method == "POST" ? Camera("x").dump() : "", "private");
    EXPECT_EQ(r.Code(), "A00999") << r.body;
  }
  EXPECT_TRUE(g_cam->Requests().empty()) << "no probe without the pass";
  // Read only: the changes are refused, the reads pass.
  os_.Set("/os/fs/group/space/perm", Envelope("A00200", 1));
  for (const auto& [method, target] : routes) {
    if (target.starts_with("/tvl/nvr/onvif")) continue;
    SCOPED_TRACE(method + " " + target);
    auto r = Call(method, target, method == "POST" ? Camera("x").dump() : "", "common");
    if (method == "POST") {
      EXPECT_EQ(r.Code(), "A00403") << r.body;
    } else {
      EXPECT_NE(r.Code(), "A00403") << r.body;
    }
  }
  // Write but no delete right (another space, the core keeps each space's rights a
  // while): a camera is changed but not removed.
  os_.Set("/os/fs/group/space/perm", Envelope("A00200", 3));
  EXPECT_EQ(Call("POST", "/tvl/nvr/camera/stream/stop?cameraName=x", "", "space_b2c").Msg(), "摄像头配置不存在");
  EXPECT_EQ(Call("POST", "/tvl/nvr/camera/del?cameraName=x", "", "space_b2c").Code(), "A00403");
  // No rights at all: not even the list.
  os_.Set("/os/fs/group/space/perm", Envelope("A00200", 0));
  EXPECT_EQ(Call("GET", "/tvl/nvr/camera/list", "", "space_c3d").Code(), "A00403");
}

}  // namespace
}  // namespace tvl::core::nvrapi
