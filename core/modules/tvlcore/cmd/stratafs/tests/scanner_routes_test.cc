// The scanner routes through a real HTTP server on 127.0.0.1 over a real PostgreSQL,
// with the folders on the pool space backend of a sandbox root, and the scanners on
// the test's own pool and handlers.
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "common/db/testing/pg_env.h"
#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/testing/route_server.h"
#include "core/internal/i18n/i18n.h"
#include "core/modules/tvlcore/cmd/stratafs/scanner_routes.h"
#include "core/modules/tvlcore/cmd/stratafs/tests/pg_routes_fixture.h"
#include "core/modules/tvlcore/pkg/scanner/scanner.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::sfsapi {
namespace {

namespace stdfs = std::filesystem;
namespace scanner = core::scanner;
using core::model::AppScanConfig;
using UGN = osentity::UserGroupNamespace;
using namespace std::chrono_literals;

// Fixture that drives the five scanner routes over HTTP. The scanner package, the routes'
// environment and the vfs registry are process-wide, so SetUp fills them and TearDown clears them
// again. Requests name their space by headers alone, and the two opened spaces, scanu and scanv,
// let a test check that one cannot reach the other's scanners.
class ScannerRoutesTest : public testing::PgRoutesTest {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper only leaves the helper, so the macro is needed to end SetUp
    // here instead of going on without a pool.
    ASSERT_NO_FATAL_FAILURE(OpenPools({{"scanu", "", "main"}, {"scanv", "", "main"}}));
    // The tests count rows and pick the newest scanner, so rows left by an earlier test would
    // shift their results.
    for (const char* s : {"tarve_scanu_main", "tarve_scanv_main"}) {
      ASSERT_TRUE(admin_->Exec(std::string("DELETE FROM \"") + s + "\".tarve_app_scan_history"));
      ASSERT_TRUE(admin_->Exec(std::string("DELETE FROM \"") + s + "\".tarve_app_scan_config"));
    }
    // The scanner package gets a bare pointer; the fixture keeps ownership of the pool, which is
    // why TearDown clears this before the pool can go.
    scanner::SetEnv({.pool = pool_.get()});
    scanner::Init();
    // Handlers are keyed by event type. Type 1 returns a payload together with an error, to show
    // that a failed run keeps both, and type 2 succeeds without a payload. Type 0 stays without a
    // handler on purpose: the trigger test expects it to be refused.
    scanner::RegisterHandler(1, [](const UGN&, const AppScanConfig&) {
      return scanner::TriggerResult{nlohmann::json{{"files", 0}}, Err("app gone")};
    });
    scanner::RegisterHandler(2, [](const UGN&, const AppScanConfig&) { return scanner::TriggerResult{nullptr, Ok()}; });
    SetScannerRoutesEnv({pool_.get()});
    vfs::ResetRegistryForTest();
    vfs::SetRegistryEnv({[] { return 3; }});
    // This is the folder that "/ufi/pool-raw/syspool/photos" stands for when scanu asks. It must
    // exist on disk, because adding a scanner on a missing pool folder is refused.
    stdfs::create_directories(root_ + "/home/scanu/main/syspool/photos");
    auto app = std::make_shared<web::App>();
    auto& g = app->Root().Group("/tvl/v2/fs/scanner");
    g.POST("/add", AddScanner);
    g.POST("/del", DelScanner);
    g.POST("/trigger", TriggerScanner);
    g.GET("/list", ListScanner);
    g.GET("/history", GetScanHistory);
    // The server comes last, so that no request can arrive before the pool, the handlers and the
    // registry are in place.
    server_.emplace(app, web::ServerOptions{});
    port_ = server_->Port();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    // The order matters: with the server gone no new run can be triggered, then the running ones
    // get up to ten seconds to end, and only then is the pool pointer they use taken away.
    server_.reset();
    EXPECT_TRUE(scanner::WaitIdle(10s));
    SetScannerRoutesEnv({});
    scanner::SetEnv({});
    scanner::Init();
    vfs::ResetRegistryForTest();
    vfs::SetRegistryEnv({});
    SandboxRootTest::TearDown();
  }
  // Sends one request as the given user, whose name also serves as the group. A failed request
  // marks the test as failed and gives a null value. A reply that is not JSON gives a discarded
  // value instead of an exception, so the caller's comparison fails rather than the parser.
  nlohmann::json Call(const std::string& method, const std::string& target, const std::string& body = "",
                      const std::string& user = "scanu") {
    web::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/tvl/v2/fs/scanner" + target;
    req.headers.Set("x-username", user);
    req.headers.Set("x-group-name", user);
    req.headers.Set("x-namespace", "main");
    req.body = body;
    auto r = client_.Do(std::move(req));
    EXPECT_TRUE(r);
    return r ? nlohmann::json::parse(*(*r)->ReadAll(), nullptr, false) : nlohmann::json();
  }
  // The id of the newest scanner of the space.
  int64_t Newest(const std::string& user = "scanu") {
    // The list is ordered newest first, so a page of one entry holds the scanner added last. With
    // no scanner in the space the data is not a filled array and the answer is 0.
    auto l = Call("GET", "/list?pageSize=1", "", user);
    return l["data"].is_array() && !l["data"].empty() ? l["data"][0]["id"].get<int64_t>() : 0;
  }

  std::optional<web::testing::RouteServer> server_;
  web::Client client_;
  int port_ = 0;
  testing::OSStandIn os_;
};

// The three scanners added first are later found by position: music at 0, the photos app on the
// pool at 1 and the one on usb at 2. Adding another before the list is read would shift these
// indexes.
TEST_F(ScannerRoutesTest, AddListAndDelete) {
  // A storage's root is taken without a look, even when it cannot be mounted.
  EXPECT_EQ(Call("POST", "/add?pufi=/ufi/usb/stick-1/&appCode=photos&eventType=2", "{\"deep\":true}")["code"], "A00200");
  // A folder that exists; a body that is not JSON leaves the payload empty.
  EXPECT_EQ(Call("POST", "/add?pufi=/ufi/pool-raw/syspool/photos&appCode=photos&eventType=1", "not json")["code"],
            "A00200");
  EXPECT_EQ(Call("POST", "/add?pufi=/ufi/pool-raw/syspool/photos&appCode=music")["code"], "A00200");
  struct Case {
    std::string what, query, code, key;
  } refused[] = {
      {"no folder", "?appCode=photos", "A00400", "error.common.param_err"},
      {"unmountable storage", "?pufi=/ufi/nowhere/x/a", "A00400", "error.common.param_err"},
      {"missing folder", "?pufi=/ufi/pool-raw/syspool/none", "A00500", "error.fs.path_not_exist"},
  };
  // None of these may leave a row behind; the list of exactly three scanners further down depends
  // on that.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto r = Call("POST", "/add" + c.query);
    EXPECT_EQ(r["code"], c.code);
    // The expected message is looked up by its key, so a changed wording in the translations does
    // not break the test.
    EXPECT_EQ(r["msg"], core::i18n::Tr("", c.key));
  }

  // Page 0 is answered like the first page, with all three scanners.
  auto all = Call("GET", "/list?page=0");
  ASSERT_EQ(all["code"], "A00200") << all.dump();
  ASSERT_EQ(all["data"].size(), 3u);
  // Newest first.
  EXPECT_EQ(all["data"][0]["appCode"], "music");
  // The music scanner was added without an eventType, which is stored as 0.
  EXPECT_EQ(all["data"][0]["triggerEventType"], 0);
  EXPECT_TRUE(all["data"][1]["payload"].is_null());
  EXPECT_EQ(all["data"][1]["scanPUFI"], "/ufi/pool-raw/syspool/photos");
  EXPECT_EQ(all["data"][2]["payload"], nlohmann::json({{"deep", true}}));
  // The request names no storage type; it is taken from the folder's address, "/ufi/usb/...".
  EXPECT_EQ(all["data"][2]["storageType"], "usb");
  EXPECT_EQ(all["data"][2]["lastScanTimestamp"], 0);
  struct Filter {
    std::string query;
    size_t n;
  } filters[] = {{"?appCode=photos", 2}, {"?storageType=usb", 1}, {"?appCode=photos&storageType=pool-raw", 1},
                 {"?page=2&pageSize=2", 1}, {"?appCode=none", 0}};
  for (const auto& f : filters) {
    auto r = Call("GET", "/list" + f.query);
    // A list without matches has null data, not an empty array, so null is counted as 0. Page 2
    // with a page size of 2 holds the one scanner left of three.
    EXPECT_EQ(r["data"].is_null() ? 0 : r["data"].size(), f.n) << f.query;
  }
  // Another space sees none of them.
  EXPECT_TRUE(Call("GET", "/list", "", "scanv")["data"].is_null());

  // Deleting takes the runs along; unknown ids and 0 answer "A00200".
  const int64_t id = Newest();
  // The id read just before is the music scanner, which never ran. This fourth scanner gets a run,
  // so the deletions cover one scanner without history and one with it.
  ASSERT_EQ(Call("POST", "/add?pufi=/ufi/pool-raw/syspool/photos&eventType=2")["code"], "A00200");
  const int64_t rsync = Newest();
  ASSERT_EQ(Call("POST", "/trigger?scannerId=" + std::to_string(rsync))["code"], "A00200");
  // The run goes on in the background after the trigger has answered, so its record can only be
  // relied on once the scanners are idle.
  ASSERT_TRUE(scanner::WaitIdle(10s));
  EXPECT_EQ(Call("GET", "/history?scannerId=" + std::to_string(rsync))["data"].size(), 1u);
  for (const std::string& q : std::vector<std::string>{"0", "999999", "abc", std::to_string(id), std::to_string(rsync)})
    EXPECT_EQ(Call("POST", "/del?scannerId=" + q)["code"], "A00200") << q;
  // Of the five values deleted only two name a scanner, so four minus two remain.
  EXPECT_EQ(Call("GET", "/list")["data"].size(), 2u);
  // The table is read directly because the history route refuses an id whose scanner is gone,
  // which would hide leftover rows.
  auto rows = admin_->Query("SELECT count(*) FROM \"tarve_scanu_main\".tarve_app_scan_history");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->Get(0, 0), "0");
}

TEST_F(ScannerRoutesTest, TriggerRunsByTypeAndRecordsTheEnd) {
  ASSERT_EQ(Call("POST", "/add?pufi=/ufi/pool-raw/syspool/photos&eventType=2")["code"], "A00200");
  const int64_t rsync = Newest();
  ASSERT_EQ(Call("POST", "/add?pufi=/ufi/pool-raw/syspool/photos&eventType=1")["code"], "A00200");
  const int64_t failing = Newest();
  ASSERT_EQ(Call("POST", "/add?pufi=/ufi/pool-raw/syspool/photos")["code"], "A00200");
  const int64_t none = Newest();

  EXPECT_EQ(Call("POST", "/trigger?scannerId=" + std::to_string(rsync))["code"], "A00200");
  EXPECT_EQ(Call("POST", "/trigger?scannerId=" + std::to_string(failing))["code"], "A00200");
  // One wait covers both runs, which may overlap.
  ASSERT_TRUE(scanner::WaitIdle(10s));
  auto ok = Call("GET", "/history?scannerId=" + std::to_string(rsync));
  ASSERT_EQ(ok["data"].size(), 1u) << ok.dump();
  // A handler that returns Ok ends as status 2 and one that returns an error as status 3, with the
  // error text in errMsg.
  EXPECT_EQ(ok["data"][0]["status"], 2);
  EXPECT_EQ(ok["data"][0]["triggerMode"], 1);
  auto bad = Call("GET", "/history?scannerId=" + std::to_string(failing));
  ASSERT_EQ(bad["data"].size(), 1u);
  EXPECT_EQ(bad["data"][0]["status"], 3);
  EXPECT_EQ(bad["data"][0]["errMsg"], "app gone");
  EXPECT_EQ(bad["data"][0]["payload"], nlohmann::json({{"files", 0}}));
  // The scanner remembers its last run.
  auto listed = Call("GET", "/list");  // kept: the loop runs over a part of it
  for (const auto& s : listed["data"]) {
    if (s["id"] == rsync) { EXPECT_GT(s["lastScanTimestamp"].get<int64_t>(), 0); }
    if (s["id"] == none) { EXPECT_EQ(s["lastScanTimestamp"], 0); }
  }

  // A scanner of another space gets the same message as an unknown id, so the reply does not tell
  // that it exists.
  struct Case {
    std::string what, target, msg;
  } refused[] = {
      {"no handler for type 0", "/trigger?scannerId=" + std::to_string(none), "未找到对应处理器"},
      {"unknown scanner", "/trigger?scannerId=999999", "未获取到对应扫描器"},
      {"another space's scanner", "/trigger?scannerId=" + std::to_string(rsync), "未获取到对应扫描器"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto r = Call("POST", c.target, "", c.what == "another space's scanner" ? "scanv" : "scanu");
    EXPECT_EQ(r["code"], "A00500");
    EXPECT_EQ(r["msg"], c.msg);
  }
  EXPECT_EQ(Call("GET", "/history?scannerId=999999")["msg"], "未获取到对应扫描器");
  // A known scanner that never ran is no error: it has null data, while the unknown id above gets
  // a message.
  EXPECT_TRUE(Call("GET", "/history?scannerId=" + std::to_string(none))["data"].is_null());
}

}  // namespace
}  // namespace tvl::stratafs::sfsapi
