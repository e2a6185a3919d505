// A Baidu Netdisk account of the providers' stand-in, mounted by the real tarvellecore
// program from a stored mount configuration (tokens sealed), through the file API:
// listed by pages, searched, downloaded whole and by range, given folders, deleted, and
// uploaded to chunk by chunk.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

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
    // Built from the same owner, type and account name as the configuration below; the id is also
    // the name of the mount file and part of every path the test asks for.
    uuid_ = netdisk::CloudStorageID({"alice", "", "main"}, "baiduyun", "panuser");
    std::ofstream(root_ + "/tarvelle-mode") << "3";
    // The refresh time is the present, so the tokens are young and the background refresh has no
    // reason to replace them during the test.
    json cfg = {{"ugn", {{"username", "alice"}, {"groupname", ""}, {"namespace", "main"}}},
                {"last_refresh_time", fs::NowMillis()},
                {"baidu_name", "panuser"},
                {"access_token_sealed", *fs::Seal(acc_["access_token"].get<std::string>())},
                {"refresh_token_sealed", *fs::Seal(acc_["refresh_token"].get<std::string>())}};
    Write("/tarvelle/mnt/system/fs/alice-main/baiduyun/" + uuid_,
          json{{"ugn", cfg["ugn"]}, {"storageType", "baiduyun"}, {"uuid", uuid_}, {"configs", cfg}, {"vfsDesc", nullptr}}
              .dump(1));
    // The token check answers with alice, the owner of the mount, so requests carrying "tok" act
    // for her and reach her storage.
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
  // `path` starts with a slash: U("/docs") is "/ufi/baiduyun/<uuid>/docs".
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
    // Status 0 stands for no answer at all, which no HTTP status can be mistaken for.
    if (!r) return {0, ""};
    auto all = (*r)->ReadAll();
    return {(*r)->Status(), all ? *all : ""};
  }
  // Drops the HTTP status; the checks read the "code" inside the body instead. A body that is no
  // JSON becomes a discarded value and does not throw here.
  json Post(const std::string& path, std::string body = "") {
    return json::parse(Call("POST", path, std::move(body)).second, nullptr, false);
  }
  // Index and digest travel in the query and the body is the bare chunk, so this cannot go through
  // Call, which labels a body as JSON.
  int Chunk(const std::string& id, int64_t index, const std::string& etag, std::string body) {
    web::ClientRequest req;
    req.method = "POST";
    req.url = core_.Url("/tvl/v2/fs/chunk/sfs/upload?taskUUID=" + id + "&index=" + std::to_string(index) +
                        "&etag=" + etag);
    req.headers.Set("x-token", "tok");
    req.headers.Set("x-device-id", "dev1");
    req.body = std::move(body);
    auto r = client_.Do(std::move(req));
    return r ? (*r)->Status() : 0;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string MD5(const std::string& s) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr);
    std::string out;
    // Two digits for each byte keep leading zeros: 0x0a becomes "0a", and the digest is 32
    // characters long.
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }
  // The page number stays 1 on every call; the marker alone moves a listing forward.
  json List(const std::string& path, int page_size = 50, const std::string& marker = "") {
    return Post("/tvl/v2/fs/object/list",
                json{{"pufi", U(path)}, {"page", 1}, {"pageSize", page_size}, {"nextMarker", marker}}.dump());
  }
  // Waits until the start has mounted the stored configuration again.
  json AwaitList(const std::string& path) {
    json list;
    // Tries every 50 ms for up to 30 seconds and returns the last answer even when it is a
    // failure, so the caller's assertion can print it.
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      list = List(path);
      if (list["code"] == "A00200") break;
      std::this_thread::sleep_for(50ms);
    }
    return list;
  }

  std::unique_ptr<core::tarvehttp::testing::CloudFake> fake_;
  json acc_;
  // drive_ is the local folder behind the account: writing there changes what the provider lists,
  // and uploads end up there.
  std::string drive_, uuid_;
  testing::OSStandIn os_;
  testing::CoreProgram core_;
  web::Client client_;
};

// The steps build on each other: n0.bin is deleted only after the listings have counted it, and
// the uploads go into the /new folder made before them.
TEST_F(BaiduProgramTest, AStoredAccountIsAStorageOfTheSpace) {
  PutFile(drive_ + "/docs/hello.txt", "hello from the drive");
  for (int i = 0; i < 5; ++i) PutFile(drive_ + "/docs/n" + std::to_string(i) + ".bin", std::string(10, 'b'));
  json list = AwaitList("/docs");
  ASSERT_EQ(list["code"], "A00200") << list.dump() << core_.StderrTail();
  ASSERT_EQ(list["data"]["data"].size(), 6u) << list.dump();
  // Names come in descending order, so n4.bin leads and hello.txt, the only name starting with h,
  // is last of the six.
  EXPECT_EQ(list["data"]["data"][0]["name"], "n4.bin");
  EXPECT_EQ(list["data"]["data"][5]["ufi"], U("/docs/hello.txt"));

  // Pages follow each other by their markers.
  std::vector<std::string> names;
  std::string marker;
  // Six entries at four a page take two rounds, 4 and 2; the guard ends the loop if a marker were
  // to repeat for ever.
  for (int guard = 0; guard < 5; ++guard) {
    json page = List("/docs", 4, marker);
    ASSERT_EQ(page["code"], "A00200") << page.dump();
    for (const auto& e : page["data"]["data"]) names.push_back(e["name"]);
    marker = page["data"].value("nextMarker", std::string());
    if (marker.empty()) break;
  }
  EXPECT_EQ(names.size(), 6u);
  EXPECT_EQ(names.back(), "hello.txt");

  // Search and a category list.
  auto found = Post("/tvl/v2/fs/object/list",
                    json{{"pufi", U("/")}, {"page", 1}, {"pageSize", 50}, {"nameSearch", "hello"}}.dump());
  ASSERT_EQ(found["code"], "A00200") << found.dump();
  // The search starts at the root and the file lies in /docs, so this also shows that it goes into
  // subfolders.
  ASSERT_EQ(found["data"]["data"].size(), 1u) << found.dump();
  EXPECT_EQ(found["data"]["data"][0]["ufi"], U("/docs/hello.txt"));
  auto docs = Post("/tvl/v2/fs/object/list",
                   json{{"pufi", U("/")}, {"page", 1}, {"pageSize", 50}, {"mediaType", "doc"}}.dump());
  ASSERT_EQ(docs["code"], "A00200") << docs.dump();
  ASSERT_EQ(docs["data"]["data"].size(), 1u) << docs.dump();
  EXPECT_EQ(docs["data"]["data"][0]["name"], "hello.txt");

  // Downloads, whole and by range.
  auto whole = Call("GET", "/tvl/v2/fs/object?ufi=" + U("/docs/hello.txt"));
  EXPECT_EQ(whole.first, 200);
  EXPECT_EQ(whole.second, "hello from the drive");
  // The text has 20 bytes, 0 to 19: "-5" is the last five, 15 to 19, "19-" is the final byte
  // alone, and 90 lies past the end, hence 416.
  for (auto [range, status, body] : {std::tuple<std::string, int, std::string>{"bytes=0-4", 206, "hello"},
                                     {"bytes=-5", 206, "drive"},
                                     {"bytes=19-", 206, "e"},
                                     {"bytes=90-99", 416, ""}}) {
    auto got = Call("GET", "/tvl/v2/fs/object?ufi=" + U("/docs/hello.txt"), "", range);
    EXPECT_EQ(got.first, status) << range;
    // Only a partial answer's body is compared; a 416 may carry an error text.
    if (status == 206) {
      EXPECT_EQ(got.second, body) << range;
    }
  }

  // Folders.
  EXPECT_EQ(Post("/tvl/v2/fs/mkdir/all?ufi=" + U("/new/deep"))["code"], "A00200");
  EXPECT_TRUE(stdfs::is_directory(drive_ + "/new/deep"));
  EXPECT_EQ(Post("/tvl/v2/fs/mkdir?ufi=" + U("/new/deep"))["code"], "A00200") << "an existing folder";

  // Deletes.
  EXPECT_EQ(Post("/tvl/v2/fs/remove/all?ufi=" + U("/docs/n0.bin"))["code"], "A00200");
  EXPECT_FALSE(stdfs::exists(drive_ + "/docs/n0.bin"));

  // A chunked upload: the clients' block digests go to the provider, every block to
  // the located server, no block file stays.
  const int64_t chunk = 1 << 20;
  // 3145628 bytes: two full chunks of 1048576 and a last one of 1048476, so the short final block
  // is covered.
  std::string src(3 * chunk - 100, '\0');
  // i * 7 alone repeats every 256 bytes and would make the full chunks equal; i / 999 shifts them.
  // Byte 0 is 0, byte 1048576 is 1049 & 0xff = 25, so swapped chunks would show.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<char>((i * 7 + i / 999) & 0xff);
  json chunks = json::array();
  for (int64_t i = 0; i < 3; ++i) {
    chunks.push_back({{"index", i}, {"etag", MD5(src.substr(static_cast<size_t>(i * chunk), chunk))}});
  }
  auto start = Post("/tvl/v2/fs/chunk/sfs/start", json{{"feid", "k"}, {"ufi", U("/new/up.bin")}, {"size", src.size()},
                                                        {"chunkSize", chunk}, {"chunks", chunks}, {"mtime", 1}}
                                                       .dump());
  ASSERT_EQ(start["code"], "A00200") << start.dump();
  const std::string id = start["data"]["taskUUID"];
  // Sent out of order on purpose: the index and not the time of arrival decides where a chunk
  // lands.
  for (int64_t i : {2, 0, 1}) {
    EXPECT_EQ(Chunk(id, i, chunks[i]["etag"], src.substr(static_cast<size_t>(i * chunk), chunk)), 200) << i;
  }
  EXPECT_EQ(Post("/tvl/v2/fs/chunk/sfs/concat?taskUUID=" + id)["code"], "A00200");
  EXPECT_EQ(Read(drive_ + "/new/up.bin"), src);
  int blocks = 0;
  for (auto& r : fake_->Requests()) {
    if (r["path"] == "/rest/2.0/pcs/superfile2") ++blocks;
    if (r["path"] == "/rest/2.0/xpan/file" && r["query"].get<std::string>().find("precreate") != std::string::npos) {
      json want = json::array();
      for (const auto& c : chunks) want.push_back(c["etag"]);
      // The provider must get the clients' digests unchanged and in index order.
      EXPECT_EQ(json::parse(r["form"]["block_list"].get<std::string>()), want);
    }
  }
  EXPECT_EQ(blocks, 3);
  const std::string block_dir = root_ + "/tarvelle/mnt/system/cache/baidu-netdisk";
  EXPECT_TRUE(stdfs::is_empty(block_dir));

  // A failing block is an error of its chunk, a failing create one of the concat.
  auto again = Post("/tvl/v2/fs/chunk/sfs/start", json{{"feid", "k2"}, {"ufi", U("/new/two.bin")}, {"size", 10},
                                                        {"chunkSize", 10}, {"chunks", {{{"index", 0}, {"etag", MD5("0123456789")}}}}}
                                                       .dump());
  ASSERT_EQ(again["code"], "A00200") << again.dump();
  const std::string id2 = again["data"]["taskUUID"];
  // The rule fires once, so the same chunk can be sent again below and pass: a failed chunk does
  // not end its task.
  fake_->SetMode({{"rules", {{{"path", "/rest/2.0/pcs/superfile2"}, {"status", 500}, {"times", 1}}}}});
  EXPECT_EQ(Chunk(id2, 0, MD5("0123456789"), "0123456789"), 400);
  EXPECT_TRUE(stdfs::is_empty(block_dir));
  EXPECT_EQ(Chunk(id2, 0, MD5("0123456789"), "0123456789"), 200);
  // Set after the start has made its precreate, so it hits the create behind concat. The HTTP
  // status is 200 and only the errno tells of the failure.
  fake_->SetMode({{"rules", {{{"path", "/rest/2.0/xpan/file"}, {"method", "POST"}, {"status", 200},
                              {"body", {{"errno", 31355}}}}}}});
  EXPECT_EQ(Post("/tvl/v2/fs/chunk/sfs/concat?taskUUID=" + id2)["code"], "A00500");
  EXPECT_FALSE(stdfs::exists(drive_ + "/new/two.bin"));
  // Too large for a chunked upload: refused before any call.
  fake_->SetMode(json::object());
  // Emptied here so that the loop below sees only what the oversized start sent.
  fake_->ClearRequests();
  // 2147483648 is exactly two chunks of 1 GiB, matching the list of two, so the size is the only
  // ground for refusal.
  auto huge = Post("/tvl/v2/fs/chunk/sfs/start", json{{"feid", "k3"}, {"ufi", U("/new/huge.bin")},
                                                       {"size", int64_t{2147483648}}, {"chunkSize", int64_t{1} << 30},
                                                       {"chunks", {{{"index", 0}, {"etag", "a"}}, {{"index", 1}, {"etag", "b"}}}}}
                                                      .dump());
  EXPECT_NE(huge["code"], "A00200") << huge.dump();
  for (auto& r : fake_->Requests()) EXPECT_NE(r["path"], "/rest/2.0/xpan/file") << r.dump();

  // Provider errors reach the caller as errors, never as an empty folder.
  fake_->SetMode({{"rules", {{{"path", "/rest/2.0/xpan/file"}, {"status", 503}}}}});
  EXPECT_EQ(List("/docs")["code"], "A00500");
  fake_->SetMode(json::object());
  // Expiring comes last, since listings of the mounted account fail from here on.
  fake_->Control("POST", "/_sim/expire", {{"provider", "baidu"}, {"name", "panuser"}});
  auto expired = List("/docs");
  EXPECT_EQ(expired["code"], "A00500") << expired.dump();
  EXPECT_TRUE(expired["data"].is_null()) << expired.dump();
}

}  // namespace
}  // namespace tvl::stratafs
