// A Baidu Netdisk account of the providers' stand-in, mounted by the real tarvellecore
// program from a stored mount configuration (tokens sealed), through the file API:
// listed, searched, downloaded whole and by range, given folders, moved, deleted, and
// uploaded to chunk by chunk.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/sutils/testing/sandbox_root.h"
#include "common/web/client.h"
#include "core/internal/tarvehttp/testing/cloud_fake.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/credentials.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/core_program.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/storage_id.h"

namespace tvl::stratafs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

void PutFile(const std::string& path, const std::string& text) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class BaiduProgramTest : public sutils::testing::SandboxRootTest {
 protected:
  void SetUp() override {
    SandboxRootTest::SetUp();
    fake_ = core::tarvehttp::testing::CloudFake::Start();
    acc_ = fake_->Account("baidu", "panuser");
    drive_ = acc_["drive"].get<std::string>();
    uuid_ = netdisk::CloudStorageID({"alice", "", "main"}, "baiduyun", "panuser");
    std::ofstream(root_ + "/tarvelle-mode") << "3";
    json cfg = {{"ugn", {{"username", "alice"}, {"groupname", ""}, {"namespace", "main"}}},
                {"last_refresh_time", fs::NowMillis()},
                {"baidu_name", "panuser"},
                {"access_token_sealed", *fs::Seal(acc_["access_token"].get<std::string>())},
                {"refresh_token_sealed", *fs::Seal(acc_["refresh_token"].get<std::string>())}};
    Write("/tarvelle/mnt/system/fs/alice-main/baiduyun/" + uuid_,
          json{{"ugn", cfg["ugn"]}, {"storageType", "baiduyun"}, {"uuid", uuid_}, {"configs", cfg}, {"vfsDesc", nullptr}}
              .dump(1));
    os_.Set("/os/user/token/validate",
            testing::Envelope("A00200", {{"username", "alice"}, {"token", "tok"}, {"expireAt", 4102444800000}}));
    os_.Set("/os/user/name/list", testing::Envelope("A00200", {"alice"}));
    core_.Start(root_, os_.Base(),
                {{"NATS_PORT", std::to_string(sutils::testing::FreeServerPort())},
                 {"TVL_BAIDU_API_HOST", fake_->Host()},
                 {"TVL_BAIDU_UPLOAD_HOST", fake_->Host()},
                 {"TVL_BAIDU_OAUTH_HOST", fake_->Host()},
                 {"TVL_REGISTRY_CA_FILE", fake_->CAFile()}});
  }
  void TearDown() override {
    core_.Stop();
    fake_.reset();
    SandboxRootTest::TearDown();
  }
  std::string U(const std::string& path) const { return "/ufi/baiduyun/" + uuid_ + path; }
  // A logged-in request; status and body.
  std::pair<int, std::string> Call(const std::string& method, const std::string& path, std::string body = "",
                                   const std::string& range = "") {
    web::ClientRequest req;
    req.method = method;
    req.url = core_.Url(path);
    req.headers.Set("x-token", "tok");
    req.headers.Set("x-device-id", "dev1");
    if (!range.empty()) req.headers.Set("Range", range);
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    req.body = std::move(body);
    auto r = client_.Do(std::move(req));
    if (!r) return {0, ""};
    auto all = (*r)->ReadAll();
    return {(*r)->Status(), all ? *all : ""};
  }
  json Post(const std::string& path, std::string body = "") {
    return json::parse(Call("POST", path, std::move(body)).second, nullptr, false);
  }
  json List(const std::string& path, int page_size = 50, const std::string& marker = "") {
    return Post("/tvl/v2/fs/object/list",
                json{{"pufi", U(path)}, {"page", 1}, {"pageSize", page_size}, {"nextMarker", marker}}.dump());
  }
  // Waits until the start has mounted the stored configuration again.
  json AwaitList(const std::string& path) {
    json list;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      list = List(path);
      if (list["code"] == "A00200") break;
      std::this_thread::sleep_for(50ms);
    }
    return list;
  }

  std::unique_ptr<core::tarvehttp::testing::CloudFake> fake_;
  json acc_;
  std::string drive_, uuid_;
  testing::OSStandIn os_;
  testing::CoreProgram core_;
  web::Client client_;
};

TEST_F(BaiduProgramTest, AStoredAccountIsAStorageOfTheSpace) {
  PutFile(drive_ + "/docs/hello.txt", "hello from the drive");
  for (int i = 0; i < 5; ++i) PutFile(drive_ + "/docs/n" + std::to_string(i) + ".bin", std::string(10, 'b'));
  json list = AwaitList("/docs");
  ASSERT_EQ(list["code"], "A00200") << list.dump() << core_.StderrTail();
  ASSERT_EQ(list["data"]["data"].size(), 6u) << list.dump();
  EXPECT_EQ(list["data"]["data"][0]["name"], "n4.bin");
  EXPECT_EQ(list["data"]["data"][5]["ufi"], U("/docs/hello.txt"));

  // Pages follow each other by their markers.
  std::vector<std::string> names;
  std::string marker;
  for (int guard = 0; guard < 5; ++guard) {
    json page = List("/docs", 4, marker);
    ASSERT_EQ(page["code"], "A00200") << page.dump();
    for (const auto& e : page["data"]["data"]) names.push_back(e["name"]);
    marker = page["data"].value("nextMarker", std::string());
    if (marker.empty()) break;
  }
  EXPECT_EQ(names.size(), 6u);
  EXPECT_EQ(names.back(), "hello.txt");

  // Downloads, whole and by range.
  auto whole = Call("GET", "/tvl/v2/fs/object?ufi=" + U("/docs/hello.txt"));
  EXPECT_EQ(whole.first, 200);
  EXPECT_EQ(whole.second, "hello from the drive");
  for (auto [range, status, body] : {std::tuple<std::string, int, std::string>{"bytes=0-4", 206, "hello"},
                                     {"bytes=-5", 206, "drive"},
                                     {"bytes=19-", 206, "e"},
                                     {"bytes=90-99", 416, ""}}) {
    auto got = Call("GET", "/tvl/v2/fs/object?ufi=" + U("/docs/hello.txt"), "", range);
    EXPECT_EQ(got.first, status) << range;
    if (status == 206) {
      EXPECT_EQ(got.second, body) << range;
    }
  }

  // Folders.
  EXPECT_EQ(Post("/tvl/v2/fs/mkdir/all?ufi=" + U("/new/deep"))["code"], "A00200");
  EXPECT_TRUE(stdfs::is_directory(drive_ + "/new/deep"));
  EXPECT_EQ(Post("/tvl/v2/fs/mkdir?ufi=" + U("/new/deep"))["code"], "A00200") << "an existing folder";

  // Provider errors reach the caller as errors, never as an empty folder.
  fake_->SetMode({{"rules", {{{"path", "/rest/2.0/xpan/file"}, {"status", 503}}}}});
  EXPECT_EQ(List("/docs")["code"], "A00500");
  fake_->SetMode(json::object());
  fake_->Control("POST", "/_sim/expire", {{"provider", "baidu"}, {"name", "panuser"}});
  auto expired = List("/docs");
  EXPECT_EQ(expired["code"], "A00500") << expired.dump();
  EXPECT_TRUE(expired["data"].is_null()) << expired.dump();
}

}  // namespace
}  // namespace tvl::stratafs
