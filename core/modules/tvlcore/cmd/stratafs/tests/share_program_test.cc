// Sharing through the real tarvellecore program as the run script starts it, in normal
// mode on a real PostgreSQL: the owner logs in and shares, a visitor without an
// account browses and downloads, and a one-time link serves one download.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/db/pg.h"
#include "common/db/testing/pg_env.h"
#include "common/sutils/escape.h"
#include "common/web/client.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/core_program.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"

namespace tvl::stratafs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class ShareProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* pg = db::testing::SharedPg();
    ASSERT_NE(pg, nullptr) << db::testing::SharedPgError();
    auto admin = db::PgPool::Open({.conninfo = pg->BouncerConninfo()});
    ASSERT_TRUE(admin) << admin.error().msg;
    admin_ = std::move(*admin);
    // The OS service makes the schemas; the core makes its tables in them.
    for (const char* s : {"tarve_system", "tarve_group_common", "tarve_ann_main", "tarve_ann_private"}) {
      ASSERT_TRUE(admin_->Exec(std::string("DROP SCHEMA IF EXISTS \"") + s + "\" CASCADE"));
      ASSERT_TRUE(admin_->Exec(std::string("CREATE SCHEMA \"") + s + "\""));
    }
    char t[] = "/tmp/sfs-share.XXXXXX";
    root_ = ::mkdtemp(t);
    const stdfs::path space = root_ / "home/ann/main/syspool";
    stdfs::create_directories(space / "docs/trip");
    std::ofstream(space / "docs/trip/day1.txt") << "day one of the trip";
    std::ofstream(space / "docs/notes.txt") << "PRIVATE-NOTES";
    stdfs::create_directories(root_ / "userdata/tarvelle/.secret");
    std::ofstream(root_ / "userdata/tarvelle/.secret/pg-password") << pg->password;
    std::ofstream(root_ / "tarvelle-mode") << "3";
    os_.Set("/os/user/token/validate",
            testing::Envelope("A00200", {{"username", "ann"}, {"token", "tok"}, {"expireAt", 4102444800000}}));
    os_.Set("/os/user/name/list", testing::Envelope("A00200", nlohmann::json::array({"ann"})));
    os_.Set("/os/notify/publish/to/all", testing::Envelope("A00200", nullptr));
    os_.Set("/os/ethernet/frp/status", testing::Envelope("A00200", true));
    core_.Start(root_, os_.Base(),
                {{"PGBOUNCER_HOST", "127.0.0.1"}, {"PGBOUNCER_PORT", std::to_string(pg->bouncer_port)}});
    // The core makes its tables once its pool is open.
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      if (Tables("tarve_ann_main") > 0 && Tables("tarve_system") > 0) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the core made no tables; its standard error ends:\n" << core_.StderrTail();
  }
  void TearDown() override {
    core_.Stop();
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  int64_t Tables(const std::string& schema) {
    auto r = admin_->Query("SELECT count(*) FROM information_schema.tables WHERE table_schema = ?", {schema});
    return r ? r->Int(0, 0) : -1;
  }
  struct Got {
    int status = 0;
    std::string body;
    nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
  };
  Got Call(const std::string& method, const std::string& path, bool login, std::string body = "") {
    web::ClientRequest req;
    req.method = method;
    req.url = core_.Url(path);
    req.headers.Set("Accept-Language", "en-US");
    if (login) {
      req.headers.Set("x-token", "tok");
      req.headers.Set("x-device-id", "dev1");
    } else {
      req.headers.Set("x-username", "mallory");  // a visitor's claim never counts
    }
    if (!body.empty()) {
      req.headers.Set("Content-Type", "application/json");
      req.body = std::move(body);
    }
    auto r = client_.Do(std::move(req));
    if (!r) return {};
    auto all = (*r)->ReadAll();
    return {(*r)->Status(), all ? *all : ""};
  }

  stdfs::path root_;
  std::unique_ptr<db::PgPool> admin_;
  testing::OSStandIn os_;
  testing::CoreProgram core_;
  web::Client client_;
};

TEST_F(ShareProgramTest, OwnerSharesAndAVisitorBrowsesAndDownloads) {
  // Without a login nothing is shared.
  EXPECT_EQ(Call("POST", "/tvl/v2/fs/share/generate/code", false, R"(["/ufi/pool-raw/syspool/docs/trip"])")
                .Json()["code"],
            "A00401");
  auto made = Call("POST", "/tvl/v2/fs/share/generate/code?enableVerify=true", true,
                   R"(["/ufi/pool-raw/syspool/docs/trip"])").Json();
  ASSERT_EQ(made["code"], "A00200") << made.dump() << core_.StderrTail();
  const std::string code = made["data"]["code"], verify = made["data"]["verifyCode"];
  const std::string visit = "shareCode=" + code + "&verifyCode=" + verify;

  EXPECT_EQ(Call("GET", "/tvl/v2/fs/share/object/list?shareCode=" + code, false).Json()["msg"],
            "error.fs.share_need_verify");
  auto top = Call("GET", "/tvl/v2/fs/share/object/list?" + visit, false).Json();
  ASSERT_EQ(top["code"], "A00200") << top.dump();
  ASSERT_EQ(top["data"]["data"].size(), 1u);
  EXPECT_EQ(top["data"]["data"][0]["ufi"], "/ufi/pool-raw/syspool/trip");
  auto below = Call("GET", "/tvl/v2/fs/share/object/list?" + visit + "&pufi=/ufi/pool-raw/syspool/trip", false).Json();
  ASSERT_EQ(below["data"]["data"].size(), 1u) << below.dump();
  EXPECT_EQ(below["data"]["data"][0]["ufi"], "/ufi/pool-raw/syspool/trip/day1.txt");
  EXPECT_EQ(Call("GET", "/tvl/v2/fs/share/object?" + visit + "&ufi=/ufi/pool-raw/syspool/trip/day1.txt", false).body,
            "day one of the trip");
  auto escape = Call("GET", "/tvl/v2/fs/share/object?" + visit + "&ufi=" +
                                sutils::QueryEscape("/ufi/pool-raw/syspool/trip/../notes.txt"), false);
  EXPECT_EQ(escape.body.find("PRIVATE-NOTES"), std::string::npos);
  EXPECT_EQ(escape.Json()["code"], "A00400");

  auto token = Call("POST", "/tvl/v2/fs/share/objects/request?" + visit, false, R"({"ufis":[]})").Json();
  ASSERT_EQ(token["code"], "A00200") << token.dump();
  auto zip = Call("GET", "/tvl/v2/fs/share/objects?" + visit + "&token=" + token["data"].get<std::string>(), false);
  EXPECT_EQ(zip.status, 200);
  EXPECT_TRUE(zip.body.starts_with("PK\x03\x04"));
  EXPECT_NE(zip.body.find("ann-shared-file/trip/day1.txt"), std::string::npos);

  auto list = Call("GET", "/tvl/v2/fs/share/code/list", true).Json();
  ASSERT_EQ(list["data"]["total"], 1) << list.dump();
  EXPECT_GE(list["data"]["data"][0]["views"], 5) << "every visitor request counted";
  EXPECT_EQ(Call("POST", "/tvl/v2/fs/share/revoke/code?shareCode=" + code, true).Json()["code"], "A00200");
  EXPECT_EQ(Call("GET", "/tvl/v2/fs/share/object/list?" + visit, false).Json()["msg"], "Share code is incorrect");
}

TEST_F(ShareProgramTest, AOneTimeLinkServesOneDownloadWithoutALogin) {
  auto made = Call("GET", "/tvl/v2/fs/share/once/uri?ufi=/ufi/pool-raw/syspool/docs/trip/day1.txt", true).Json();
  ASSERT_EQ(made["code"], "A00200") << made.dump();
  const std::string token = made["data"]["token"];
  auto first = Call("GET", "/tvl/v2/fs/share/once/object/day1.txt?token=" + token, false);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "day one of the trip");
  EXPECT_EQ(Call("GET", "/tvl/v2/fs/share/once/object?token=" + token, false).Json()["msg"],
            "Failed to retrieve shared files");
}

}  // namespace
}  // namespace tvl::stratafs
