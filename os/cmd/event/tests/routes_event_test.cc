// The app-event routes served for real on 127.0.0.1 over a real PostgreSQL behind
// PgBouncer, with the file-event handler's app events on the test's registry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "common/db/crud.h"
#include "os/cmd/event/routes_event.h"
#include "os/cmd/testing/pg_routes_fixture.h"
#include "os/internal/osservice/fsevent/fsevent_handler.h"
#include "os/internal/osservice/testing/fakes.h"
#include "os/internal/osservice/vfs/tvlfs_handler.h"
#include "os/internal/pkg/localmodel/usermodel.h"

namespace tvl::eventroutes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using usermodel::AppEvent;

// The app registry of the test: one image registration of "photos" and one of "notes".
class Registry : public osservice::fakes::FakeMiniApp {
 public:
  Registry() : FakeMiniApp("mini_app", std::make_shared<osservice::fakes::Journal>()) {}
  // Gives one registration per app for each medium "image" with type 1. An empty app matches both,
  // so media {"image"} gives two rows, and one row when app is "photos". Other media give none.
  std::vector<osentity::UserAppEventInfo> GetUserAppEvent(const osentity::UserGroupNamespace&, int64_t type,
                                                          const std::vector<std::string>& media,
                                                          const std::string& app) override {
    std::vector<osentity::UserAppEventInfo> out;
    for (const auto& m : media)
      for (const char* code : {"photos", "notes"}) {
        if (m != "image" || type != 1 || (!app.empty() && app != code)) continue;
        osentity::UserAppEventInfo r;
        r.AppCode = code;
        r.EventType = 1;
        r.MediaType = m;
        r.EventCode = std::string(code) + "-code";
        r.FollowDirs = {"/never"};  // a manual event skips the folder filter
        r.Priority = 4;             // stored, never queued
        out.push_back(r);
      }
    return out;
  }
};

// Records the deliveries started by the trigger route.
class Deliveries {
 public:
  void Add(const osentity::UserGroupNamespace& ugn, uint64_t id) {
    std::lock_guard l(mu_);
    got_.emplace_back(ugn.String(), id);
  }
  // Hands out a copy, so the caller can look at it after the lock is released.
  std::vector<std::pair<std::string, uint64_t>> All() {
    std::lock_guard l(mu_);
    return got_;
  }
  void Clear() {
    std::lock_guard l(mu_);
    got_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, uint64_t>> got_;
};

// The real handler for generated events, the recorder for re-deliveries.
class Events : public fsevent::FSEventHandler {
 public:
  // The recorder is borrowed, not owned, and must outlive this object; the suite passes its static
  // deliveries_.
  Events(fsevent::FSEventDeps d, Deliveries* rec) : FSEventHandler(std::move(d)), rec_(rec) {}
  // Replaces the delivery itself, so a trigger leaves an entry in the recorder. Generating events
  // is not overridden and runs the real code.
  void ExecSpreadEvent(const osentity::UserGroupNamespace& ugn, uint64_t id) override { rec_->Add(ugn, id); }

 private:
  Deliveries* rec_;
};

class EventRoutes : public cmd::testing::PgRoutesTest {
 protected:
  // Runs once for all tests of the suite. OpenSuite has to come first, because both handlers are
  // built on rdb_.
  static void SetUpTestSuite() {
    OpenSuite("evr");
    fsh_ = std::make_shared<vfs::TvlFSHandler>(rdb_);
    fsevent::FSEventDeps d;
    d.rdb = rdb_;
    auto reg = std::make_shared<Registry>();
    // The callable owns the registry through its captured pointer, so it lives as long as the
    // event handler that holds the callable.
    d.miniapp = [reg] { return reg; };
    events_ = std::make_shared<Events>(std::move(d), &deliveries_);
    Serve("/os/fs", [](web::App& app) {
      auto& g = app.Group("/os").Group("/fs");
      // The callables capture nothing and read the static members when called, so those must stay
      // set while the server runs.
      RegisterEventRoutesWith(g, Services{.rdb = [] { return std::static_pointer_cast<osservice::RDBService>(rdb_); },
                                          .events = [] { return std::static_pointer_cast<osservice::FSEventService>(events_); },
                                          .fs = [] { return std::static_pointer_cast<osservice::TvlFSService>(fsh_); }});
    });
  }
  static void TearDownTestSuite() {
    // Serving ends before events_ is dropped, and the database closes last, since the event
    // handler was built on it.
    StopServing();
    events_.reset();
    CloseSuite();
  }
  void SetUp() override {
    // A fatal failure in the base SetUp would return only from that function; the macro stops this
    // one as well.
    ASSERT_NO_FATAL_FAILURE(PgRoutesTest::SetUp());
    // The tests share one database and compare totals and whole row lists, so each must start with
    // an empty table.
    Sql("DELETE FROM tarve_app_event");
    deliveries_.Clear();
  }

  // Inserts straight into the table, past the routes, and returns the id that Insert wrote back
  // into r. Tests compare these ids and so do not depend on fixed numbers.
  int64_t Row(const std::string& app, int16_t type, int16_t status, int64_t inode = 0) {
    AppEvent r;
    r.AppCode = app;
    r.EventType = type;
    r.Status = status;
    r.Inode = inode;
    r.UFI = "/ufi/pool-meta/syspool/x";
    (void)rdb_->Exec(ugn_, [&](db::Handle& h) -> Status { return db::Insert(h, AppEvent::Def(), r); });
    return r.ID;
  }
  std::vector<AppEvent> Rows() {
    std::vector<AppEvent> out;
    (void)rdb_->Exec(ugn_, [&](db::Handle& h) -> Status {
      // Ascending id, so the rows come in the order they were stored, the reverse of what the list
      // route answers.
      auto r = db::Find(h, AppEvent::Def(), "ORDER BY \"id\"");
      if (r) out = std::move(*r);
      return Ok();
    });
    return out;
  }

  nlohmann::json Call(const std::string& method, const std::string& path, const std::optional<std::string>& body = {},
                      const std::string& lang = "en-US", const std::string& user = "alice") {
    // A reply that is not JSON is reported here with its path and becomes a null value.
    auto r = Request(method, path, body, lang, user);
    if (r.status == 0) return {};
    EXPECT_FALSE(r.json.is_discarded()) << path << ": " << r.body;
    if (r.json.is_discarded()) return {};
    return r.json;
  }
  static std::vector<int64_t> Ids(const nlohmann::json& reply) {
    std::vector<int64_t> out;
    // The outer "data" belongs to the envelope, the inner one holds the rows of the page.
    for (const auto& r : reply["data"]["data"]) out.push_back(r["id"].get<int64_t>());
    return out;
  }

  // Static because SetUpTestSuite fills them before a test object exists; they are shared by all
  // tests of the suite.
  static inline std::shared_ptr<vfs::TvlFSHandler> fsh_;
  static inline std::shared_ptr<Events> events_;
  static inline Deliveries deliveries_;
};

TEST_F(EventRoutes, ListFiltersAndPages) {
  // The letter is the app and the digit the status. Rows are inserted from left to right, so a1
  // has the lowest id and b2 the highest, and the expected lists, newest first, begin with b2.
  int64_t a1 = Row("a", 1, 1), a2 = Row("a", 2, 2), a3 = Row("a", 1, 3), b4 = Row("b", 1, 4), b2 = Row("b", 2, 2);
  // The total counts the filter's matches whatever the page: page 9 has no rows but a total of 5.
  // Page 2 of size 2 skips b2 and b4 and gives a3 and a2, page 0 reads as the first page, and -1
  // for type or status means no filter.
  struct Case {
    std::string query;
    int64_t total;
    std::vector<int64_t> ids;
  } cases[] = {
      {"", 5, {b2, b4, a3, a2, a1}},
      {"?appCode=a", 3, {a3, a2, a1}},
      {"?appCode=a&eventType=-1&status=-1", 3, {a3, a2, a1}},
      {"?eventType=2", 2, {b2, a2}},
      {"?status=2", 2, {b2, a2}},
      {"?appCode=b&status=4", 1, {b4}},
      {"?page=2&pageSize=2", 5, {a3, a2}},
      {"?page=0&pageSize=2", 5, {b2, b4}},
      {"?page=9&pageSize=2", 5, {}},
      {"?appCode=zzz", 0, {}},
  };
  for (const auto& c : cases) {
    auto r = Call("GET", std::string(kRouteEventList) + c.query);
    EXPECT_EQ(r["code"], "A00200") << c.query;
    EXPECT_EQ(r["data"]["total"], c.total) << c.query;
    EXPECT_EQ(Ids(r), c.ids) << c.query;
  }
  // A type or status that is no number is the caller's mistake.
  for (const char* q : {"?status=abc", "?eventType=2x", "?status=1.5"}) {
    // "abc" does not parse at all; "2x" and "1.5" parse in part and are refused because characters
    // remain.
    auto bad = Call("GET", std::string(kRouteEventList) + q);
    EXPECT_EQ(bad["code"], "A00400") << q;
    EXPECT_TRUE(bad["data"].is_null()) << q;
  }
  auto r = Call("GET", std::string(kRouteEventList) + "?appCode=b&status=4");
  const auto& row = r["data"]["data"][0];
  for (const char* key : {"id", "createdAt", "updatedAt", "inode", "srcUFI", "ufi", "appCode", "eventType", "mediaType",
                          "description", "eventCode", "startTime", "finishTime", "status", "resMsg", "priority",
                          "retryTimes", "withAvatar"})
    EXPECT_TRUE(row.contains(key)) << key;
  // The request gave no paging, so these are the defaults.
  EXPECT_EQ(r["data"]["page"], 1);
  EXPECT_EQ(r["data"]["pageSize"], 10);
}

// While the database is down the list says so: an error, never an empty page.
TEST_F(EventRoutes, ListAnswersAnErrorWhileTheDatabaseIsDown) {
  // One row must exist, or the total of 1 after the restart would prove nothing.
  Row("a", 1, 1);
  rdb_->StopServer();
  auto down = Call("GET", std::string(kRouteEventList));
  // The server is brought back before the first check, so a failing check does not leave the later
  // tests without a database.
  auto back = rdb_->CheckServerStateAndConnect();
  ASSERT_TRUE(back) << back.error().msg;
  EXPECT_EQ(down["code"], "A00500") << down.dump();
  EXPECT_EQ(down["msg"], "RDB: pool not init");
  EXPECT_TRUE(down["data"].is_null());
  auto up = Call("GET", std::string(kRouteEventList));
  EXPECT_EQ(up["data"]["total"], 1) << up.dump();
}

// A space whose schema was never made (no account behind it yet) lists nothing, as
// an answer: the database said so.
TEST_F(EventRoutes, ListOfASpaceWithoutItsTablesIsEmpty) {
  Row("a", 1, 1);
  // The row above lies in alice's space; "nobody" must get a total of 0 and not see it.
  auto r = Request("GET", std::string(kRouteEventList), std::nullopt, "en-US", "nobody");
  EXPECT_EQ(r.code(), "A00200") << r.body;
  EXPECT_EQ(r.json["data"]["total"], 0) << r.body;
  EXPECT_TRUE(r.json["data"]["data"].empty()) << r.body;
}

TEST_F(EventRoutes, CleanRemovesFinishedRowsOnly) {
  // Statuses 1 and 2 are kept, 3 and 4 count as finished and are removed.
  int64_t w = Row("a", 1, 1), d = Row("a", 1, 2);
  Row("a", 1, 3);
  Row("a", 1, 4);
  // The second round finds nothing to remove and must still answer success with the same rows
  // left.
  for (int i = 0; i < 2; ++i) {
    auto r = Call("POST", std::string(kRouteEventClean));
    EXPECT_EQ(r["code"], "A00200");
    std::vector<int64_t> left;
    for (auto& row : Rows()) left.push_back(row.ID);
    EXPECT_EQ(left, (std::vector<int64_t>{w, d}));
  }
}

TEST_F(EventRoutes, FileListByTheInodeOnDisk) {
  fs::create_directories(space_ / "dir");
  // The file has to exist on disk, because the route finds its rows through the inode of the real
  // file.
  std::ofstream(space_ / "dir/a.jpg") << "x";
  struct stat st {};
  ASSERT_EQ(::stat((space_ / "dir/a.jpg").c_str(), &st), 0);
  int64_t mine = Row("a", 1, 4, static_cast<int64_t>(st.st_ino));
  // A row for the next inode number, which must stay out of the list.
  Row("a", 1, 4, static_cast<int64_t>(st.st_ino) + 1);
  auto r = Call("GET", std::string(kRouteFileEventList) + "?fullPath=/dir/a.jpg");
  EXPECT_EQ(r["code"], "A00200") << r.dump();
  EXPECT_EQ(r["data"]["total"], 1);
  EXPECT_EQ(Ids(r), std::vector<int64_t>{mine});
  // A directory, a missing file and a path that climbs out of the space get the same answer, so
  // the reply does not tell them apart.
  for (const char* path : {"/dir", "/missing.jpg", "/../../etc/passwd"}) {
    r = Call("GET", std::string(kRouteFileEventList) + "?fullPath=" + path);
    EXPECT_EQ(r["code"], "A00500") << path;
    EXPECT_EQ(r["msg"], "file does not exist") << path;
  }
}

TEST_F(EventRoutes, ParameterErrorsInTwoLanguages) {
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    std::string user = "alice";
  } cases[] = {
      {"POST", std::string(kRouteEventTrigger), {}},
      {"POST", std::string(kRouteEventTrigger) + "?eventId=0", {}},
      {"POST", std::string(kRouteEventTrigger) + "?eventId=abc", {}},
      {"POST", std::string(kRouteEventTrigger) + "?eventId=-3", {}},
      {"POST", std::string(kRouteEventGenerate), "not json"},
      {"GET", std::string(kRouteEventList), {}, ""},
      {"GET", std::string(kRouteEventList), {}, "../etc"},
      {"POST", std::string(kRouteEventClean), {}, "a b"},
      {"POST", std::string(kRouteEventGenerate), "{}", ""},
  };
  for (const auto& c : cases) {
    // Each case runs in both languages: the code stays the same and the text follows the language
    // of the request.
    for (auto [lang, text] : {std::pair{"en-US", "Parameter error"}, std::pair{"zh-CN", "参数错误"}}) {
      auto r = Call(c.method, c.path, c.body, lang, c.user);
      EXPECT_EQ(r["code"], "A00400") << c.path << " " << r.dump();
      EXPECT_EQ(r["msg"], text) << c.path;
    }
  }
  // None of the refused requests may have stored a row.
  EXPECT_EQ(Rows().size(), 0u);
  // A posted event is small: a larger body is refused unread.
  web::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port_) + "/os/fs" + std::string(kRouteEventGenerate);
  req.headers.Set("x-username", "alice");
  req.headers.Set("x-namespace", "main");
  // The padding of 70 * 1024 = 71680 spaces exceeds the route's limit of 64 * 1024 = 65536 bytes.
  // The rest is well-formed, so size is the reason for the refusal.
  req.body = R"({"ufi":"/ufi/pool-meta/syspool/a.jpg","action":1,"pad":")" + std::string(70 * 1024, ' ') + "\"}";
  auto r = http_.Do(req);
  ASSERT_TRUE(r);
  // Unlike the other refusals this one shows in the HTTP status itself, not in an envelope sent
  // with 200.
  EXPECT_EQ((*r)->Status(), 413);
  EXPECT_EQ(Rows().size(), 0u);
}

TEST_F(EventRoutes, TriggerStartsADeliveryInTheCallersSpace) {
  auto r = Call("POST", std::string(kRouteEventTrigger) + "?eventId=42");
  EXPECT_EQ(r["code"], "A00200");
  // The reply may arrive before the delivery is recorded, so the test polls for up to 10 seconds
  // and does not look just once.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (deliveries_.All().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(deliveries_.All().size(), 1u);
  // The space is written as user and namespace, "alice-main", taken from the request headers.
  EXPECT_EQ(deliveries_.All()[0], (std::pair<std::string, uint64_t>{"alice-main", 42}));
}

TEST_F(EventRoutes, GenerateStoresRowsInTheHeadersSpace) {
  // The body names bob's space; the rows land in the caller's.
  std::string body = R"({"ugn":{"username":"bob","groupname":"bob","namespace":"main"},
                         "ufi":"/ufi/pool-meta/syspool/docs/a.jpg","inode":5,"action":1})";
  // The registry would match both apps for a .jpg; appCode narrows it to one row.
  auto r = Call("POST", std::string(kRouteEventGenerate) + "?appCode=photos", body);
  EXPECT_EQ(r["code"], "A00200");
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].AppCode, "photos");
  EXPECT_EQ(rows[0].Inode, 5);
  EXPECT_EQ(rows[0].Status, 1);
  // Every app when no code is given; the older row of the same app is replaced.
  r = Call("POST", std::string(kRouteEventGenerate), body);
  EXPECT_EQ(r["code"], "A00200");
  rows = Rows();
  // The second call covers both apps: the new photos row takes the place of the old one and notes
  // is added, which makes two and not three.
  ASSERT_EQ(rows.size(), 2u);
  // An extension no registration covers: nothing stored, still success.
  r = Call("POST", std::string(kRouteEventGenerate),
           R"({"ufi":"/ufi/pool-meta/syspool/a.txt","inode":6,"action":1})");
  EXPECT_EQ(r["code"], "A00200");
  // Still the two rows of the call before, so the .txt event neither added nor removed one.
  EXPECT_EQ(Rows().size(), 2u);
}

}  // namespace
}  // namespace tvl::eventroutes
