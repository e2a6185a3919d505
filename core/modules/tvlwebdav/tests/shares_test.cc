// The share table on a real module server with the core's generated configuration and
// its host, the stored rows on a real PostgreSQL: a route the module refuses leaves the
// running configuration, the route list, the table and the rows as they were, and a
// restore goes on past such a share.
#include "core/modules/tvlwebdav/shares.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/web/client.h"
#include "common/web/modserver/server.h"
#include "common/web/modserver/tests/helpers.h"
#include "common/web/testing/basic_auth.h"
#include "core/internal/rdb/testing/shared_pool.h"
#include "core/modules/pkg/server_host.h"
#include "core/modules/tvlcore/pkg/kv/kv.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/spaces_fixture.h"
#include "core/modules/tvlcore/tvlcore.h"

namespace tvl::tvlwebdav {
namespace {

using nlohmann::json;
using web::modserver::testing::FreePort;
using web::modserver::testing::ReadFile;
namespace stdfs = std::filesystem;
namespace tvlcore = core::tvlcore;

// Shares are started or restored through a SrvHolderStruct, and the outcome is compared in several
// places: the host's routes and configuration file, the table's list, the stored keys, and a live
// PROPFIND. SetUp connects the pieces in order: stored rows cleared, modules registered, server
// created, host initialised with a loader that feeds this server, and finally the host's file
// loaded. The database pool, the host and the services are set process-wide, so TearDown takes the
// pool and the host away again.
const UGN kOwner{"davowner", "davowner", "main"};
constexpr const char* kShare = "/ufi/pool-raw/syspool/share";

class SharesTest : public stratafs::testing::SpacesTest {
 protected:
  // The pool is opened once for the suite and shared by its tests, which is why SetUp has to clear
  // the rows.
  static void SetUpTestSuite() { db_ = core::rdb::testing::OpenSharedPool({kOwner.SchemaName()}, {kOwner}, false, true); }

  void SetUp() override {
    SpacesTest::SetUp();
    ASSERT_TRUE(db_.pool) << db::testing::SharedPgError();
    // Rows left by an earlier test would otherwise turn up in StoredKeys and be picked up by
    // Restore.
    ASSERT_TRUE(db_.admin->Exec("DELETE FROM \"" + kOwner.SchemaName() + "\".tarve_kv"));
    core::kv::UsePool(db_.pool);
    os_.Set("/os/ethernet/network/info", stratafs::testing::Envelope("A00200", json::array({{{"name", "eth0"}, {"ipv4", "10.1.2.3"}}})));
    // The folder behind kShare for this owner; the PROPFIND checks need it to exist.
    stdfs::create_directories(sutils::RootPath("/home/davowner/main/syspool/share"));
    web::modserver::RegisterStandardModules(reg_);
    tvlcore::Register(reg_);
    tvlcore::RegisterGates(reg_);
    Register(reg_);
    tvlcore::SetServices({[] {}, [] {}});
    srv_ = std::make_unique<web::modserver::ModServer>(reg_);
    core::pkg::TvlServerHost::Options o;
    // This port alone is kept in a member, because Propfind connects to it; the other listeners
    // just need free ones.
    o.settings.http_listen = "127.0.0.1:" + std::to_string(http_);
    o.settings.https_listen = "127.0.0.1:" + std::to_string(FreePort());
    o.settings.admin_listen = "127.0.0.1:" + std::to_string(FreePort());
    o.settings.relay_listen = "127.0.0.1:" + std::to_string(FreePort());
    o.settings.aes_key_base64 = "a2V5";
    // Configuration text from the host goes straight into the test's server, and its status comes
    // back, so a refusal by the module reaches the host. srv_ must exist before the host can call
    // this.
    o.loader = [this](const std::string& text) { return srv_->Load(std::string_view(text)); };
    host_ = core::pkg::TvlServerHost::Init(std::move(o));
    tvlcore::SetHost(host_.get());
    // The server starts from the host's own file, so that file and the running configuration agree
    // before a test changes something.
    ASSERT_TRUE(srv_->Load(std::string_view(ReadFile(host_->ConfigFile()))));
  }
  void TearDown() override {
    // Requests must have ended before the host and the pool they may use are taken away.
    srv_->Stop();
    tvlcore::SetHost(nullptr);
    core::kv::UsePool(nullptr);
    SpacesTest::TearDown();
  }

  // Logs in with the share's own generated credentials, so a 207 proves the route, the login and
  // the folder together. Without a reply the result is -1, which matches no status.
  int Propfind(const WebdavSrv& s) {
    web::ClientRequest req;
    req.method = "PROPFIND";
    req.url = "http://127.0.0.1:" + std::to_string(http_) + "/webdav/" + s.Id + "/";
    req.headers.Set("Depth", "0");
    req.headers.Set("Authorization", web::testing::BasicAuthorization(s.GenerateUsername, s.GeneratePassword));
    auto r = client_.Do(std::move(req));
    if (!r) return -1;
    (void)(*r)->ReadAll();
    return (*r)->Status();
  }
  // A failed lookup is recorded as a test failure and yields an empty list; callers assert the
  // size before they index into it.
  std::vector<WebdavSrv> Listed(SrvHolderStruct& t) {
    auto l = t.GetCacheSrvByUGN(kOwner);
    EXPECT_TRUE(l) << l.error().msg;
    return l ? *l : std::vector<WebdavSrv>{};
  }
  // Sorted so that comparisons do not depend on the order of the rows.
  std::vector<std::string> StoredKeys() {
    std::vector<std::string> keys;
    if (auto rows = core::kv::GetAllKV(kOwner, kAppCode, kKeyType))
      for (const auto& r : *rows) keys.push_back(r.Key);
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  // The id and the credentials may stay empty for StartSrv; the share read back from the table
  // then carries the values Propfind needs. A restore test sets them itself.
  WebdavSrv Share(std::string pufi, std::string id = "") {
    WebdavSrv s;
    s.UGN = kOwner;
    s.PUFI = std::move(pufi);
    s.Id = std::move(id);
    return s;
  }

  static core::rdb::testing::SharedPool db_;
  int http_ = FreePort();
  web::modserver::Registry reg_;
  std::unique_ptr<web::modserver::ModServer> srv_;
  std::unique_ptr<core::pkg::TvlServerHost> host_;
  web::Client client_;
};

core::rdb::testing::SharedPool SharesTest::db_;

TEST_F(SharesTest, ARefusedRouteChangesNothingAndTheNextStartWorks) {
  SrvHolderStruct table;
  ASSERT_TRUE(table.StartSrv(Share(kShare), false));
  auto first = Listed(table);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(Propfind(first[0]), 207);
  // Snapshots taken with one share running, against which the refused start is compared.
  const auto routes = host_->Routes();
  const std::string file = ReadFile(host_->ConfigFile());
  const auto keys = StoredKeys();
  ASSERT_EQ(keys, std::vector<std::string>{first[0].Id});

  // The module refuses a folder that is no UFI: the server keeps what it runs.
  EXPECT_FALSE(table.StartSrv(Share("not-a-ufi"), false));
  EXPECT_EQ(host_->Routes(), routes);
  EXPECT_EQ(ReadFile(host_->ConfigFile()), file);
  EXPECT_EQ(Listed(table).size(), 1u);
  EXPECT_EQ(StoredKeys(), keys);
  // Unchanged records alone would not show that the server still serves the first share, so it is
  // asked again.
  EXPECT_EQ(Propfind(first[0]), 207);

  // The same folder may be shared twice; the two shares differ by id.
  ASSERT_TRUE(table.StartSrv(Share(kShare), false));
  auto both = Listed(table);
  ASSERT_EQ(both.size(), 2u);
  for (const auto& s : both) EXPECT_EQ(Propfind(s), 207) << s.Id;
  EXPECT_EQ(StoredKeys().size(), 2u);
  // The snapshot already counts the first share, so one more route is right; a leftover of the
  // refused one would make it two.
  EXPECT_EQ(host_->Routes().size(), routes.size() + 1);
}

TEST_F(SharesTest, ARestoreGoesOnPastARefusedShare) {
  WebdavSrv bad = Share("not-a-ufi", "0badbad0"), good = Share(kShare, "600d600d");
  // These rows bypass StartSrv, so the login has to be filled in by hand.
  bad.GenerateUsername = good.GenerateUsername = "davowner.123";
  bad.GeneratePassword = good.GeneratePassword = "246810";
  for (const auto& s : {bad, good}) {
    // Rows are written in the sealed form that Restore reads, keyed by the share's id.
    auto sealed = SealSrv(s);
    ASSERT_TRUE(sealed) << sealed.error().msg;
    ASSERT_TRUE(core::kv::PutKVJson(kOwner, kAppCode, kKeyType, s.Id, *sealed));
  }
  SrvHolderStruct table;
  table.Restore({kOwner});
  // The refused one loses its row and stays listed until the process ends.
  EXPECT_EQ(StoredKeys(), std::vector<std::string>{good.Id});
  auto listed = Listed(table);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(Propfind(good), 207);
  // Find still knows the refused share although its row is gone, so the table and the stored rows
  // differ here on purpose.
  EXPECT_TRUE(table.Find(bad.Id, kOwner));
  // Same user and namespace, another group name: not that caller's shares.
  const UGN other{"davowner", "group", "main"};
  EXPECT_FALSE(table.Find(bad.Id, other));
  EXPECT_FALSE(table.Find(good.Id, other));
  // A caller without shares gets a successful, empty answer and not an error.
  auto others = table.GetCacheSrvByUGN(other);
  ASSERT_TRUE(others);
  EXPECT_TRUE(others->empty());
}

}  // namespace
}  // namespace tvl::tvlwebdav
