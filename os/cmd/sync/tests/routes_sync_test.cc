// The sync-space routes served for real on 127.0.0.1 over the real sync handler and a
// real PostgreSQL behind PgBouncer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/db/crud.h"
#include "os/cmd/sync/routes_sync.h"
#include "os/cmd/testing/pg_routes_fixture.h"
#include "os/internal/osservice/filesync/filesync_handler.h"

namespace tvl::syncroutes {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// One handler and one server serve the whole suite, while the rows and the sync folder are
// prepared again for each test. A test may therefore count rows from zero, as long as no
// background scan of an earlier test is still writing.
class SyncRoutes : public cmd::testing::PgRoutesTest {
 protected:
  static void SetUpTestSuite() {
    OpenSuite("syncr");
    // The handler takes the suite's database handle, so it can be made only after OpenSuite, and
    // it must exist before the server starts to answer.
    sync_ = std::make_shared<filesync::FileSyncHandler>(filesync::FileSyncDeps{.rdb = rdb_});
    Serve("/os/sync", [](web::App& app) {
      // The lookup captures nothing and reads the static pointer at each request, so the routes
      // hold no reference of their own that could keep the handler alive past the suite.
      RegisterSyncRoutesWith(app.Group("/os").Group("/sync"),
                             [] { return std::static_pointer_cast<osservice::FileSyncService>(sync_); });
    });
  }
  static void TearDownTestSuite() {
    // The order matters: with the server stopped no new request can start work, WaitIdle lets
    // running work end, and the handler is released before CloseSuite takes away the database it
    // uses. The null check covers a suite whose handler was never made.
    StopServing();
    if (sync_) {
      sync_->WaitIdle();
      (void)sync_->Destroy();
    }
    sync_.reset();
    CloseSuite();
  }
  void SetUp() override {
    // A fatal failure in the base set-up ends this one too, because the lines below need its
    // folder and its database.
    ASSERT_NO_FATAL_FAILURE(PgRoutesTest::SetUp());
    // This is the folder that "/ufi/pool-raw/syspool/sync" names for alice, the default target of
    // AddSync.
    fs::create_directories(space_ / "sync");
    Sql("DELETE FROM tarve_sync_trace");
    Sql("DELETE FROM tarve_sync_space_history");
    (void)rdb_->ExecSys([](db::Handle& h) -> Status {
      (void)h.Exec("DELETE FROM tarve_sync_space");
      return Ok();
    });
  }
  // Work that a test started must end here, or a late scan could write rows after the next SetUp
  // has cleared the tables.
  void TearDown() override { sync_->WaitIdle(); }

  // The status and body of a request as alice (or `user`) in her main space.
  std::pair<int, std::string> Raw(const std::string& method, const std::string& path,
                                  const std::optional<std::string>& body = {}, const std::string& lang = "en-US",
                                  const std::string& user = "alice") {
    auto r = Request(method, path, body, lang, user);
    return {r.status, r.body};
  }
  // For the routes that answer one envelope. Parsing runs without exceptions, so a body that is
  // not JSON is reported with its text and comes back as null, on which later key lookups fail as
  // plain mismatches. The trace listing goes through Raw, since several lines of arrays are not
  // one JSON document.
  json Call(const std::string& method, const std::string& path, const std::optional<std::string>& body = {},
            const std::string& lang = "en-US", const std::string& user = "alice") {
    auto [status, text] = Raw(method, path, body, lang, user);
    EXPECT_EQ(status, 200) << path;
    auto j = json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << path << ": " << text;
    return j.is_discarded() ? json() : j;
  }
  // Adds a folder, waits for its scan and takes the id from the last entry of the list. This names
  // the new space only while it is the single one, as after SetUp. An empty list gives 0, an id
  // the remove and modify routes refuse.
  uint64_t AddSync(const std::string& dir = "/sync") {
    auto r = Call("POST", std::string(kRouteSpaceAdd), json{{"ufi", "/ufi/pool-raw/syspool" + dir}}.dump());
    EXPECT_EQ(r["code"], "A00200") << r.dump();
    sync_->WaitIdle();
    auto l = Call("GET", std::string(kRouteSpaceList));
    return l["data"].empty() ? 0 : l["data"].back()["spaceId"].get<uint64_t>();
  }

  static inline std::shared_ptr<filesync::FileSyncHandler> sync_;
};

TEST_F(SyncRoutes, ParameterErrorsInTheRequestsLanguage) {
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
  };
  // The bodies are broken JSON, a missing, empty or non-text "ufi", and a missing or zero
  // "spaceId"; the queries leave the id out or give zero, letters or a negative number. The two
  // trace cases each lack one of the two required parameters.
  const Case cases[] = {
      {"POST", "/space/add", "{"},
      {"POST", "/space/add", R"({"ignoreRule":"*.tmp"})"},
      {"POST", "/space/add", R"({"ufi":""})"},
      {"POST", "/space/add", R"({"ufi":5})"},
      {"POST", "/space/modify", R"({"ignoreRule":"x"})"},
      {"POST", "/space/modify", R"({"spaceId":0})"},
      {"POST", "/space/remove", std::nullopt},
      {"POST", "/space/remove?spaceId=0", std::nullopt},
      {"POST", "/space/remove?spaceId=abc", std::nullopt},
      {"POST", "/space/remove?spaceId=-3", std::nullopt},
      {"GET", "/space/info", std::nullopt},
      {"GET", "/space/trace?spaceId=1", std::nullopt},
      {"GET", "/space/trace?ufi=/ufi/pool-raw/syspool/sync", std::nullopt},
      {"GET", "/space/trace/list?spaceId=x", std::nullopt},
      {"GET", "/space/history/list", std::nullopt},
  };
  // The 15 cases in two languages make 30 requests. Call also checks for HTTP 200 and a JSON body,
  // so a refused trace listing must answer an envelope and not its usual lines of arrays.
  for (const auto& c : cases) {
    for (auto [lang, text] : {std::pair{"en-US", "Parameter error"}, std::pair{"zh-CN", "参数错误"}}) {
      SCOPED_TRACE(c.method + " " + c.path + " " + lang);
      auto r = Call(c.method, c.path, c.body, lang);
      EXPECT_EQ(r["code"], "A00400");
      EXPECT_EQ(r["msg"], text);
    }
  }
  // No row was touched.
  EXPECT_TRUE(Call("GET", "/space/list")["data"].empty());
  // A caller without a valid space is refused before anything.
  EXPECT_EQ(Call("GET", "/space/list", {}, "en-US", "../x")["code"], "A00400");
}

TEST_F(SyncRoutes, AddListInfoModifyRemove) {
  // An empty list is a list.
  auto empty = Call("GET", "/space/list");
  EXPECT_EQ(empty["code"], "A00200");
  EXPECT_TRUE(empty["data"].is_array());
  EXPECT_TRUE(empty["data"].empty());

  // The file must exist before the space is added, so that the scan finds it: one entry of three
  // bytes, the totals read from the info route further down.
  std::ofstream(space_ / "sync/a.txt") << "abc";
  // The body's owner is not used: the space is alice's.
  auto add = Call("POST", "/space/add",
                  json{{"ufi", "/ufi/pool-raw/syspool/sync"},
                       {"ignoreRule", "*.tmp"},
                       {"ugn", {{"username", "bob"}, {"groupname", "bob"}, {"namespace", "main"}}}}
                      .dump());
  EXPECT_EQ(add["code"], "A00200");
  EXPECT_EQ(add["msg"], "ok");
  sync_->WaitIdle();
  EXPECT_TRUE(Call("GET", "/space/list", {}, "en-US", "bob")["data"].empty());
  auto list = Call("GET", "/space/list");
  ASSERT_EQ(list["data"].size(), 1u);
  const auto& s = list["data"][0];
  EXPECT_EQ(s["ufi"], "/ufi/pool-raw/syspool/sync");
  EXPECT_EQ(s["ignoreRule"], "*.tmp");
  // The scan is over and the folder holds a file, yet the list shows 0: the count comes from the
  // info route, which answers 1 for the same space.
  EXPECT_EQ(s["total"], 0);
  EXPECT_EQ(s["ugn"]["username"], "alice");
  const uint64_t id = s["spaceId"].get<uint64_t>();
  const std::string q = "?spaceId=" + std::to_string(id);

  // The second request leaves out the ignore rule and is still refused, so the folder alone
  // decides what counts as a duplicate.
  for (auto [lang, text] : {std::pair{"en-US", "A sync space for this folder already exists"},
                            std::pair{"zh-CN", "该同步空间已存在"}}) {
    auto again = Call("POST", "/space/add", json{{"ufi", "/ufi/pool-raw/syspool/sync"}}.dump(), lang);
    EXPECT_EQ(again["code"], "A00500");
    EXPECT_EQ(again["msg"], text);
  }
  // A path of the wrong form passes the parameter check and is refused by the service with A00500,
  // whereas an empty one already stops at A00400.
  auto bad = Call("POST", "/space/add", json{{"ufi", "/x"}}.dump());
  EXPECT_EQ(bad["code"], "A00500");
  EXPECT_EQ(bad["msg"], "ufi format error");

  auto info = Call("GET", "/space/info" + q);
  EXPECT_EQ(info["data"]["total"], 1);
  EXPECT_EQ(info["data"]["totalSize"], 3);
  // An id that does not exist and the id of someone else's space both give null data, so the reply
  // does not tell bob which of the two it was.
  EXPECT_TRUE(Call("GET", "/space/info?spaceId=" + std::to_string(id + 99))["data"].is_null());
  EXPECT_TRUE(Call("GET", "/space/info" + q, {}, "en-US", "bob")["data"].is_null());

  auto mod = Call("POST", "/space/modify", json{{"spaceId", id}, {"ignoreRule", "*.log"}}.dump());
  EXPECT_EQ(mod["code"], "A00200");
  EXPECT_EQ(Call("GET", "/space/list")["data"][0]["ignoreRule"], "*.log");

  // Another space cannot remove it.
  for (auto [lang, text] :
       {std::pair{"en-US", "The sync space does not exist"}, std::pair{"zh-CN", "同步空间不存在"}}) {
    auto other = Call("POST", "/space/remove" + q, {}, lang, "bob");
    EXPECT_EQ(other["code"], "A00500");
    EXPECT_EQ(other["msg"], text);
  }
  // That alice's first removal succeeds also proves that bob's attempts left the row in place. A
  // second removal and a change of the removed id are errors, not silent successes.
  EXPECT_EQ(Call("POST", "/space/remove" + q)["code"], "A00200");
  EXPECT_EQ(Call("POST", "/space/remove" + q)["code"], "A00500");
  EXPECT_EQ(Call("POST", "/space/modify", json{{"spaceId", id}}.dump())["code"], "A00500");
  EXPECT_TRUE(Call("GET", "/space/list")["data"].empty());
}

TEST_F(SyncRoutes, TracesAndHistory) {
  std::ofstream(space_ / "sync/a.txt") << "abc";
  std::ofstream(space_ / "sync/b.txt") << "b";
  // AddSync returns after the scan, so a.txt already has its first version when the change below
  // is reported.
  const uint64_t id = AddSync();
  const std::string q = "?spaceId=" + std::to_string(id);
  // A change of a.txt as the folder's watcher reports it.
  struct stat ast {};
  ASSERT_EQ(::stat((space_ / "sync/a.txt").c_str(), &ast), 0);
  // The message goes straight to the handler, with the file's real inode from stat. No WaitIdle
  // follows, so the test counts on the new version being stored when the call returns.
  ASSERT_TRUE(sync_->HandleSyncDirChange(json{{"ugn", ugn_},
                                              {"poolName", "syspool"},
                                              {"watchDir", "/sync"},
                                              {"fileType", 1},
                                              {"changeType", 2},
                                              {"inode", ast.st_ino},
                                              {"fullPath", "/sync/a.txt"}}
                                             .dump()));

  auto t = Call("GET", "/space/trace" + q + "&ufi=/ufi/pool-raw/syspool/sync/a.txt");
  EXPECT_EQ(t["code"], "A00200");
  // The request names the file under pool-raw, and the record answers with the pool-meta form of
  // the same path.
  EXPECT_EQ(t["data"]["ufi"], "/ufi/pool-meta/syspool/sync/a.txt");
  EXPECT_EQ(t["data"]["version"], 2);  // scanned, then changed
  EXPECT_EQ(t["data"]["ssrid"].get<std::string>().size(), 32u);
  EXPECT_TRUE(Call("GET", "/space/trace" + q + "&ufi=/ufi/pool-raw/syspool/sync/missing")["data"].is_null());
  // With its row gone but the file still on disk, the reply is an empty record with version 0; the
  // file that does not exist gave null instead.
  Sql("DELETE FROM tarve_sync_trace");
  auto none = Call("GET", "/space/trace" + q + "&ufi=/ufi/pool-raw/syspool/sync/a.txt");
  EXPECT_EQ(none["data"]["ufi"], "");
  EXPECT_EQ(none["data"]["version"], 0);

  // The listing: nothing for no rows; 51 rows as two lines of 50 and 1.
  auto [st0, body0] = Raw("GET", "/space/trace/list" + q);
  EXPECT_EQ(st0, 200);
  EXPECT_EQ(body0, "");
  // 51 rows are one more than a line can hold, the smallest number that needs a second line.
  Sql("INSERT INTO tarve_sync_trace (created_at, updated_at, space_id, inode, ufi) "
      "SELECT 1, 1, ?, g, '/u/' || g FROM generate_series(1, 51) g",
      {int64_t(id)});
  auto [st, body] = Raw("GET", "/space/trace/list" + q);
  EXPECT_EQ(st, 200);
  std::istringstream lines(body);
  std::vector<json> arrays;
  // getline treats the final newline as an end, not as the start of an empty line, so two
  // terminated lines give exactly two arrays. A blank line in between would be counted and break
  // the size check.
  for (std::string line; std::getline(lines, line);) arrays.push_back(json::parse(line, nullptr, false));
  ASSERT_EQ(arrays.size(), 2u) << body.substr(0, 200);
  EXPECT_EQ(arrays[0].size(), 50u);
  EXPECT_EQ(arrays[1].size(), 1u);
  EXPECT_EQ(arrays[1][0]["ufi"], "/u/51");
  EXPECT_TRUE(arrays[0][0].contains("ssrid"));
  EXPECT_TRUE(arrays[0][0].contains("fcid"));
  EXPECT_EQ(body.back(), '\n');

  // History pages.
  auto h0 = Call("GET", "/space/history/list" + q);
  // The single row fits the one reported change; scanning the two files added none.
  EXPECT_EQ(h0["data"]["total"], 1);
  Sql("DELETE FROM tarve_sync_space_history");
  h0 = Call("GET", "/space/history/list" + q);
  // Without paging parameters the reply names the defaults it used, page 1 with 10 rows.
  EXPECT_EQ(h0["data"]["total"], 0);
  EXPECT_EQ(h0["data"]["page"], 1);
  EXPECT_EQ(h0["data"]["pageSize"], 10);
  Sql("INSERT INTO tarve_sync_space_history (created_at, updated_at, space_id, name, file_type, change_type) "
      "SELECT 1, 2, ?, 'n' || g, 1, 2 FROM generate_series(1, 25) g",
      {int64_t(id)});
  auto h = Call("GET", "/space/history/list" + q + "&page=2&pageSize=10");
  EXPECT_EQ(h["data"]["total"], 25);
  EXPECT_EQ(h["data"]["page"], 2);
  // The envelope's "data" is the page, and the page's own "data" holds the rows. Page 2 of 10
  // skips n1 to n10, so it starts at n11 and is full, while the total stays 25.
  ASSERT_EQ(h["data"]["data"].size(), 10u);
  const auto& row = h["data"]["data"][0];
  EXPECT_EQ(row["name"], "n11");
  for (const char* key : {"id", "createdAt", "updatedAt", "spaceId", "name", "fileType", "changeType"})
    EXPECT_TRUE(row.contains(key)) << key;
  EXPECT_EQ(row["spaceId"], id);
  EXPECT_EQ(row["changeType"], 2);
}

}  // namespace
}  // namespace tvl::syncroutes
