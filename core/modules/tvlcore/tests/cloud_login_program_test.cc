// The cloud-drive logins on the appliance as `make run` starts it: the real
// `tarvelleos` (its push hub included) and the core it starts, with the providers'
// stand-in as the cloud. The owner binds an Alipan, a Google Drive and a Baidu Netdisk
// account to her space by confirming at the stand-in, gets each success notice on her
// push channel, and browses each new storage through the file API; an Alipan video has
// its transcoding tasks.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sutils/testing/stand_ins.h"
#include "common/web/tests/test_util.h"
#include "core/internal/tarvehttp/testing/cloud_fake.h"
#include "core/modules/tvlcore/tests/core_under_os.h"
#include "core/modules/tvlcore/tests/push_channel.h"

namespace tvl::core::tvlcore {
namespace {

using namespace std::chrono_literals;
using core::tarvehttp::testing::CloudFake;
using json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

class CloudLoginProgramTest : public testutil::CoreUnderTheOSService {
 protected:
  // Every provider host is the stand-in's; the programs trust its CA beside the one of
  // the root's other stand-ins, as the run script bundles them.
  std::vector<std::string> MoreSettings() override {
    fake_ = CloudFake::Start();
    std::string other_ca;
    for (const auto& e : sutils::testing::StandInEndpoints(root_.path())) {
      if (e.starts_with("TVL_REGISTRY_CA_FILE=")) other_ca = e.substr(e.find('=') + 1);
    }
    const std::string bundle = root_.path() + "/cloud-trust.pem";
    {
      std::ofstream out(bundle);
      for (const auto& f : {fake_->CAFile(), other_ca}) {
        std::ifstream in(f);
        out << in.rdbuf() << "\n";
      }
    }
    std::vector<std::string> s{"TVL_REGISTRY_CA_FILE=" + bundle, "KUP_CA_FILE=" + bundle,
                               "TARVELLE_WS_LISTEN=127.0.0.1:" + std::to_string(cmd::testutil::FreePort())};
    for (const char* v : {"TVL_ALIPAN_API_HOST", "TVL_GOOGLE_ACCOUNTS_HOST", "TVL_GOOGLE_OAUTH_HOST",
                          "TVL_GOOGLE_API_HOST", "TVL_BAIDU_OAUTH_HOST", "TVL_BAIDU_API_HOST", "TVL_BAIDU_UPLOAD_HOST"}) {
      s.push_back(std::string(v) + "=" + fake_->Host());
    }
    return s;
  }
  void TearDown() override {
    CoreUnderTheOSService::TearDown();
    fake_.reset();
  }

  Headers Owner() const { return {{"x-token", token_}, {"x-device-id", "dev1"}, {"Accept-Language", "en-US"}}; }
  testutil::Got Core(const std::string& method, const std::string& target, const std::string& body = "") {
    return testutil::Call(client_, CoreBase(), method, target, Owner(), body);
  }
  // The next login notice on a push channel (the mount's own notices passed over); null
  // when none comes within a minute.
  static json NextNotice(int fd) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      auto frame = web::testing::WsRecv(fd);
      if (frame.opcode < 0) break;
      auto m = json::parse(frame.payload, nullptr, false);
      if (!m.is_object() || m.value("eventName", "") != "server_notice" || !m["payload"].is_object()) continue;
      if (m["payload"].value("source", "") == "storagemana") return m;
    }
    return nullptr;
  }
  // The listing of a storage's folder through the file API, once the storage lists.
  json Listing(const std::string& ufi) {
    json got;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      got = Core("POST", "/tvl/v2/fs/object/list", json{{"pufi", ufi}, {"page", 1}, {"pageSize", 50}}.dump()).json;
      if (got.value("code", "") == "A00200") break;
      std::this_thread::sleep_for(100ms);
    }
    return got;
  }
  // The uuids of the space's storages of a type.
  std::vector<std::string> Mounted(const std::string& type) {
    std::vector<std::string> out;
    auto j = Core("GET", "/tvl/v2/fs/helper/list?storageType=" + type).json;
    if (j.is_object() && j["data"].is_array()) {
      for (const auto& s : j["data"]) out.push_back(s.value("uuid", ""));
    }
    return out;
  }

  std::unique_ptr<CloudFake> fake_;
};

TEST_F(CloudLoginProgramTest, TheOwnerBindsAnAccountOfEachProviderAndBrowsesThem) {
  std::string why;
  int push = testutil::OpenPushChannel(core_port_, token_, "dev1", &why);
  ASSERT_GE(push, 0) << why;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_push{push};

  // Alipan: the QR code, the user scans and confirms, the poll mounts.
  auto a = Core("POST", "/tvl/v2/fs/helper/alipan/verify");
  ASSERT_EQ(a.json.value("code", ""), "A00200") << a.json.dump() << root_.OsLog();
  fake_->Control("POST", "/_sim/login",
                 {{"provider", "alipan"}, {"code", a.json["data"]["sid"]}, {"action", "confirm"}, {"account", "ali"}});
  auto notice = NextNotice(push);
  ASSERT_TRUE(notice.is_object()) << root_.OsLog();
  EXPECT_EQ(notice["payload"]["bizFunc"], "alipan_auth_success") << notice.dump();
  EXPECT_EQ(notice["payload"]["bizArgs"], a.json["data"]["QRCodeURL"]);
  EXPECT_EQ(notice["payload"]["source"], "storagemana");
  EXPECT_FALSE(notice["payload"].value("id", "").empty()) << "the OS service fills the id";
  auto ali = Mounted("alipan");
  ASSERT_EQ(ali.size(), 1u);
  auto acc = fake_->Control("GET", "/_sim/account?provider=alipan&name=ali");
  std::filesystem::create_directories(acc["drive"].get<std::string>() + "/docs");
  std::ofstream(acc["drive"].get<std::string>() + "/docs/hello.txt") << "hello from alipan";
  auto list = Listing("/ufi/alipan/" + ali[0] + "/docs");
  ASSERT_EQ(list.value("code", ""), "A00200") << list.dump();
  ASSERT_EQ(list["data"]["data"].size(), 1u) << list.dump();
  EXPECT_EQ(list["data"]["data"][0]["name"], "hello.txt");
  // Its videos have their transcoding tasks.
  std::ofstream(acc["drive"].get<std::string>() + "/docs/clip.mp4") << std::string(4096, 'v');
  auto video = Core("POST", "/tvl/v2/fs/helper/alipan/video/info?ufi=/ufi/alipan/" + ali[0] + "/docs/clip.mp4");
  ASSERT_EQ(video.json.value("code", ""), "A00200") << video.json.dump();
  EXPECT_FALSE(video.json["data"]["transcoding_tasks"].empty()) << video.json.dump();

  // Google Drive: the user code, typed in and confirmed at the stand-in.
  auto g = Core("POST", "/tvl/v2/fs/helper/google/verify");
  ASSERT_EQ(g.json.value("code", ""), "A00200") << g.json.dump();
  ASSERT_TRUE(g.json["data"].is_string());
  fake_->Control("POST", "/_sim/login",
                 {{"provider", "google"}, {"code", g.json["data"]}, {"action", "confirm"}, {"account", "gus"}});
  notice = NextNotice(push);
  ASSERT_TRUE(notice.is_object()) << root_.OsLog();
  EXPECT_EQ(notice["payload"]["bizFunc"], "google_drive_auth_success") << notice.dump();
  EXPECT_EQ(notice["payload"]["bizArgs"], g.json["data"]);
  auto gd = Mounted("google-drive");
  ASSERT_EQ(gd.size(), 1u);
  fake_->Control("POST", "/_sim/google/file", {{"account", "gus"}, {"name", "notes.txt"}, {"content", "hello"}});
  list = Listing("/ufi/google-drive/" + gd[0]);
  ASSERT_EQ(list.value("code", ""), "A00200") << list.dump();
  ASSERT_EQ(list["data"]["data"].size(), 1u) << list.dump();
  EXPECT_EQ(list["data"]["data"][0]["name"], "notes.txt");

  // Baidu Netdisk: the device code's user code, confirmed at the stand-in.
  auto b = Core("POST", "/tvl/v2/fs/helper/baidu/verify");
  ASSERT_EQ(b.json.value("code", ""), "A00200") << b.json.dump();
  fake_->Control("POST", "/_sim/login",
                 {{"provider", "baidu"}, {"code", b.json["data"]["user_code"]}, {"action", "confirm"}, {"account", "bo"}});
  notice = NextNotice(push);
  ASSERT_TRUE(notice.is_object()) << root_.OsLog();
  EXPECT_EQ(notice["payload"]["bizFunc"], "baiduyun_auth_success") << notice.dump();
  EXPECT_EQ(notice["payload"]["bizArgs"], b.json["data"]["qrcode_url"]);
  auto bd = Mounted("baiduyun");
  ASSERT_EQ(bd.size(), 1u);
  auto bacc = fake_->Control("GET", "/_sim/account?provider=baidu&name=bo");
  std::ofstream(bacc["drive"].get<std::string>() + "/b.txt") << "hello from baidu";
  list = Listing("/ufi/baiduyun/" + bd[0]);
  ASSERT_EQ(list.value("code", ""), "A00200") << list.dump();
  ASSERT_EQ(list["data"]["data"].size(), 1u) << list.dump();
  EXPECT_EQ(list["data"]["data"][0]["name"], "b.txt");

  // A cancel of a running login answers ok; its poll sends nothing more.
  auto c = Core("POST", "/tvl/v2/fs/helper/alipan/verify");
  ASSERT_EQ(c.json.value("code", ""), "A00200");
  auto cancelled = Core("POST", "/tvl/v2/fs/helper/alipan/verify/cancel?deviceCode=" +
                                    c.json["data"]["deviceCode"].get<std::string>());
  EXPECT_EQ(cancelled.json.value("code", ""), "A00200") << cancelled.json.dump();
}

}  // namespace
}  // namespace tvl::core::tvlcore
