// An Alipan account of the providers' stand-in, mounted by the real tarvellecore program
// from a stored mount configuration (tokens sealed), through the file API: listed,
// downloaded whole and by range, given folders, trashed, and uploaded to chunk by chunk.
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

class AlipanProgramTest : public sutils::testing::SandboxRootTest {
 protected:
  void SetUp() override {
    SandboxRootTest::SetUp();
    // The fake comes first: its tokens go into the stored configuration, and its host and CA file
    // into the program's environment.
    fake_ = core::tarvehttp::testing::CloudFake::Start();
    acc_ = fake_->Account("alipan", "nick");
    drive_ = acc_["drive"].get<std::string>();
    // This id names the stored file and, through U(), the storage in each path, so it has to be
    // the id that the program mounts.
    uuid_ = netdisk::CloudStorageID({"alice", "", "main"}, "alipan", "nick");
    std::ofstream(root_ + "/tarvelle-mode") << "3";
    json cfg = {{"ugn", {{"username", "alice"}, {"groupname", ""}, {"namespace", "main"}}},
                {"last_refresh_time", fs::NowMillis()},
                {"device_code", "dev"},
                {"token_type", "Bearer"},
                {"access_token_sealed", *fs::Seal(acc_["access_token"].get<std::string>())},
                {"refresh_token_sealed", *fs::Seal(acc_["refresh_token"].get<std::string>())},
                {"expires_in", 7200}};
    Write("/tarvelle/mnt/system/fs/alice-main/alipan/" + uuid_,
          json{{"ugn", cfg["ugn"]}, {"storageType", "alipan"}, {"uuid", uuid_}, {"configs", cfg}, {"vfsDesc", nullptr}}
              .dump(1));
    // Makes the token "tok", which Call() sends as x-token, belong to alice, the owner in the
    // configuration.
    os_.Set("/os/user/token/validate",
            testing::Envelope("A00200", {{"username", "alice"}, {"token", "tok"}, {"expireAt", 4102444800000}}));
    os_.Set("/os/user/name/list", testing::Envelope("A00200", {"alice"}));
    core_.Start(root_, os_.Base(),
                {{"NATS_PORT", std::to_string(sutils::testing::FreeServerPort())},
                 {"TVL_ALIPAN_API_HOST", fake_->Host()},
                 {"TVL_REGISTRY_CA_FILE", fake_->CAFile()}});
  }
  void TearDown() override {
    // The program stops before the fake is released, so it does not lose its provider while still
    // running.
    core_.Stop();
    fake_.reset();
    SandboxRootTest::TearDown();
  }
  std::string U(const std::string& path) const { return "/ufi/alipan/" + uuid_ + path; }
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
    // Status 0 marks a request without an answer and cannot be mistaken for an HTTP status; an
    // unreadable body comes back empty with its status kept.
    if (!r) return {0, ""};
    auto all = (*r)->ReadAll();
    return {(*r)->Status(), all ? *all : ""};
  }
  json Post(const std::string& path, std::string body = "") {
    return json::parse(Call("POST", path, std::move(body)).second, nullptr, false);
  }
  json List(const std::string& path) {
    return Post("/tvl/v2/fs/object/list", json{{"pufi", U(path)}, {"page", 1}, {"pageSize", 50}}.dump());
  }

  std::unique_ptr<core::tarvehttp::testing::CloudFake> fake_;
  json acc_;
  std::string drive_, uuid_;
  testing::OSStandIn os_;
  testing::CoreProgram core_;
  web::Client client_;
};

TEST_F(AlipanProgramTest, AStoredAccountIsAStorageOfTheSpace) {
  PutFile(drive_ + "/docs/hello.txt", "hello from the drive");
  PutFile(drive_ + "/docs/b.bin", std::string(3000, 'b'));
  // The start mounts the stored configuration again in the background.
  json list;
  // Asks every 50 ms for at most 30 s. The last answer stays in list, so the assertion after the
  // loop can print why the mount did not appear.
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    list = List("/docs");
    if (list["code"] == "A00200") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(list["code"], "A00200") << list.dump() << core_.StderrTail();
  ASSERT_EQ(list["data"]["data"].size(), 2u) << list.dump();
  EXPECT_EQ(list["data"]["data"][0]["name"], "b.bin");
  EXPECT_EQ(list["data"]["data"][1]["ufi"], U("/docs/hello.txt"));

  // Downloads, whole and by range.
  auto whole = Call("GET", "/tvl/v2/fs/object?ufi=" + U("/docs/hello.txt"));
  EXPECT_EQ(whole.first, 200);
  EXPECT_EQ(whole.second, "hello from the drive");
  // The text has 20 bytes, at offsets 0 to 19: "bytes=-5" is its last five, "bytes=19-" its last
  // one, and a range from 90 begins past the end, hence 416.
  for (auto [range, status, body] : {std::tuple<std::string, int, std::string>{"bytes=0-4", 206, "hello"},
                                     {"bytes=-5", 206, "drive"},
                                     {"bytes=19-", 206, "e"},
                                     {"bytes=90-99", 416, ""}}) {
    auto got = Call("GET", "/tvl/v2/fs/object?ufi=" + U("/docs/hello.txt"), "", range);
    EXPECT_EQ(got.first, status) << range;
    // The body of the 416 answer is not compared; only its status is fixed.
    if (status == 206) {
      EXPECT_EQ(got.second, body) << range;
    }
  }

  // Folders and the provider's bin.
  EXPECT_EQ(Post("/tvl/v2/fs/mkdir/all?ufi=" + U("/new/deep"))["code"], "A00200");
  // Both levels were missing before, so this one directory shows that each of them was made.
  EXPECT_TRUE(stdfs::is_directory(drive_ + "/new/deep"));
  EXPECT_EQ(Post("/tvl/v2/fs/remove/all?ufi=" + U("/docs/b.bin"))["code"], "A00200");
  EXPECT_FALSE(stdfs::exists(drive_ + "/docs/b.bin"));

  // A chunked upload goes to the provider part by part.
  const int64_t chunk = 1 << 20;
  // Three chunks of 1 MiB less 100 bytes, so the last chunk is a short one of 1048476 bytes.
  std::string src(3 * chunk - 100, '\0');
  // Without i / 999 the pattern would repeat every 256 bytes and the full chunks would be equal,
  // so a chunk written to the wrong place would go unnoticed.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<char>((i * 7 + i / 999) & 0xff);
  json chunks = json::array();
  for (int64_t i = 0; i < 3; ++i) chunks.push_back({{"index", i}, {"etag", "e" + std::to_string(i)}});
  auto start = Post("/tvl/v2/fs/chunk/sfs/start", json{{"feid", "k"}, {"ufi", U("/new/up.bin")}, {"size", src.size()},
                                                        {"chunkSize", chunk}, {"chunks", chunks}, {"mtime", 1}}
                                                       .dump());
  ASSERT_EQ(start["code"], "A00200") << start.dump();
  const std::string id = start["data"]["taskUUID"];
  // The last chunk goes first, so the file comes out right only if chunks are placed by index and
  // not by arrival.
  for (int64_t i : {2, 0, 1}) {
    web::ClientRequest req;
    req.method = "POST";
    req.url = core_.Url("/tvl/v2/fs/chunk/sfs/upload?taskUUID=" + id + "&index=" + std::to_string(i) + "&etag=e" +
                        std::to_string(i));
    req.headers.Set("x-token", "tok");
    req.headers.Set("x-device-id", "dev1");
    // substr stops at the end of src, which gives the short last chunk without a special case.
    req.body = src.substr(static_cast<size_t>(i * chunk), static_cast<size_t>(chunk));
    auto r = client_.Do(std::move(req));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->Status(), 200) << i;
  }
  EXPECT_EQ(Post("/tvl/v2/fs/chunk/sfs/concat?taskUUID=" + id)["code"], "A00200");
  std::ifstream in(drive_ + "/new/up.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), src);
  // Part uploads are the PUT requests in the fake's log, and the account's token must not travel
  // with them.
  for (auto& r : fake_->Requests()) {
    if (r["method"] == "PUT") {
      EXPECT_FALSE(r["headers"].contains("authorization"));
    }
  }

  // A failing part is an error of its chunk; a failing complete one of the concat.
  auto again = Post("/tvl/v2/fs/chunk/sfs/start", json{{"feid", "k2"}, {"ufi", U("/new/two.bin")}, {"size", 10},
                                                        {"chunkSize", 10}, {"chunks", {{{"index", 0}, {"etag", "x"}}}}}
                                                       .dump());
  ASSERT_EQ(again["code"], "A00200") << again.dump();
  fake_->SetMode({{"rules", {{{"method", "PUT"}, {"path", "/_link/"}, {"status", 500}}}}});
  web::ClientRequest part;
  part.method = "POST";
  part.url = core_.Url("/tvl/v2/fs/chunk/sfs/upload?taskUUID=" + again["data"]["taskUUID"].get<std::string>() +
                       "&index=0&etag=x");
  part.headers.Set("x-token", "tok");
  part.headers.Set("x-device-id", "dev1");
  part.body = "0123456789";
  auto pr = client_.Do(std::move(part));
  ASSERT_TRUE(pr);
  // The provider's 500 reaches the client as a 400 of this chunk's upload, not as a failure of the
  // task's start.
  EXPECT_EQ((*pr)->Status(), 400);
  fake_->SetMode({{"rules", {{{"path", "/adrive/v1.0/openFile/complete"}, {"status", 400}}}}});
  EXPECT_EQ(Post("/tvl/v2/fs/chunk/sfs/concat?taskUUID=" + again["data"]["taskUUID"].get<std::string>())["code"],
            "A00500");
  // The concat reported an error, so no file may have appeared on the drive.
  EXPECT_FALSE(stdfs::exists(drive_ + "/new/two.bin"));

  // Provider errors reach the caller as errors, never as an empty folder.
  fake_->SetMode({{"rules", {{{"path", "/adrive/v1.0/openFile/list"}, {"status", 429}}}}});
  EXPECT_EQ(List("/docs")["code"], "A00500");
  // Lifts the 429 rule, so the next listing can fail only because of the expired token.
  fake_->SetMode(json::object());
  fake_->Control("POST", "/_sim/expire", {{"provider", "alipan"}, {"name", "nick"}});
  // The program still holds the token that the provider now refuses. The caller must get an error
  // code and null data, since an empty list would look like an empty folder.
  auto expired = List("/docs");
  EXPECT_EQ(expired["code"], "A00500") << expired.dump();
  EXPECT_TRUE(expired["data"].is_null()) << expired.dump();
}

}  // namespace
}  // namespace tvl::stratafs
