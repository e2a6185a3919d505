// Folder scanners against a real PostgreSQL behind PgBouncer: triggers with their
// history rows, listings, and the scan task walking a plugged-in device's folders.
#include "core/modules/tvlcore/pkg/scanner/scanner.h"

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "common/db/crud.h"
#include "common/db/testing/pg_env.h"
#include "common/osentity/disk.h"
#include "common/sutils/testing/sandbox_root.h"
#include "core/internal/i18n/i18n.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/storage-device/devices.h"

namespace tvl::core::scanner {
namespace {

using namespace std::chrono_literals;
using model::AppScanConfig;
using model::AppScanHistory;

// What the environment was asked: tasks filed and add events requested.
struct Calls {
  // Guards the members below: request_task and add_event append from whichever thread runs a
  // handler, while the test body reads and changes them.
  std::mutex mu;
  std::vector<std::shared_ptr<taskcenter::TaskDO>> tasks;
  std::vector<std::string> events;  // "app ufi"
  // What request_task answers after it has recorded the task, so a refused filing still appears in
  // tasks.
  Status task_result = Ok();
};

// Shares one database connection and one pool across the suite, while the environment, the handler
// map and the recorded calls are set up again for each test. Tests therefore see the same schemas,
// and SetUp has to empty the tables before exact row counts and listings can be expected.
class ScannerTest : public sutils::testing::SandboxRootTest {
 protected:
  // An early return leaves admin_ and pool_ null instead of failing here. The assertions in SetUp
  // then turn that into a failure of each test, with the server's error text when there is no
  // server.
  static void SetUpTestSuite() {
    pg_ = db::testing::SharedPg();
    if (!pg_) return;
    auto p = db::PgPool::Open({.conninfo = pg_->BouncerConninfo()});
    if (!p) return;
    admin_ = std::move(*p).release();
    // The schemas are recreated empty, so this must come before pool_->Init: the tables that SetUp
    // deletes from can only exist through that later call.
    for (const char* s : {"tarve_system", "tarve_sca_main", "tarve_scb_main"}) {
      (void)admin_->Exec(std::string("DROP SCHEMA IF EXISTS \"") + s + "\" CASCADE");
      (void)admin_->Exec(std::string("CREATE SCHEMA \"") + s + "\"");
    }
    rdb::Settings st;
    st.conninfo = pg_->BouncerConninfo();
    pool_ = new rdb::PostgresqlHandler(st);
    pool_->Init({kA, kB}, true, true);
  }
  void SetUp() override {
    SandboxRootTest::SetUp();
    i18n::Init();  // the refusals' texts in the default language (zh-CN here)
    ASSERT_NE(pg_, nullptr) << db::testing::SharedPgError();
    ASSERT_NE(admin_, nullptr);
    for (const char* s : {"tarve_sca_main", "tarve_scb_main"}) {
      ASSERT_TRUE(admin_->Exec(std::string("DELETE FROM \"") + s + "\".tarve_app_scan_config"));
      ASSERT_TRUE(admin_->Exec(std::string("DELETE FROM \"") + s + "\".tarve_app_scan_history"));
    }
    Env e;
    e.pool = pool_;
    // The lambdas hold this fixture by pointer, so they must not outlive it; TearDown replaces the
    // environment for that reason.
    e.request_task = [this](std::shared_ptr<taskcenter::TaskDO> t) {
      std::lock_guard lk(calls_.mu);
      calls_.tasks.push_back(std::move(t));
      return calls_.task_result;
    };
    e.add_event = [this](const UGN&, const std::string& app, const std::string& ufi) {
      std::lock_guard lk(calls_.mu);
      calls_.events.push_back(app + " " + ufi);
      return Ok();
    };
    SetEnv(std::move(e));
    Init();
    stratafs::vfs::ResetRegistryForTest();
    stratafs::vfs::SetRegistryEnv({[] { return 3; }});
  }
  void TearDown() override {
    // Drops the lambdas that point into this fixture before it is destroyed.
    SetEnv({});
    stratafs::vfs::ResetRegistryForTest();
    stratafs::vfs::SetRegistryEnv({});
    SandboxRootTest::TearDown();
  }

  // A stored scanner of `ugn`.
  uint64_t AddScanner(const UGN& ugn, std::string app, int type, std::string pufi = "/ufi/usb/stick/",
                      std::string storage_type = "usb") {
    AppScanConfig c;
    c.AppCode = std::move(app);
    c.StorageType = std::move(storage_type);
    c.ScanPUFI = std::move(pufi);
    // The cast lets a test store a type that has no handler, such as 0 or 3, and so reach the
    // refusal.
    c.TriggerEventType = static_cast<model::TriggerEventType>(type);
    // The insert works on c by reference and leaves the new row's id in it, which is what gets
    // returned. A failed insert is reported by the EXPECT below but does not stop the test.
    auto st = pool_->Exec(ugn, [&](db::Handle& h) { return db::Insert(h, AppScanConfig::Def(), c); });
    EXPECT_TRUE(st) << (st ? "" : st.error().msg);
    return c.ID;
  }
  // The history of a scanner once no row is running any more (bounded wait).
  std::vector<AppScanHistory> SettledHistory(const UGN& ugn, uint64_t id) {
    std::vector<AppScanHistory> rows;
    // Polls every 20 ms for at most 20 seconds. On the limit the last rows read are returned,
    // still running or empty, so the caller's checks on size and status are what report the
    // timeout.
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      auto r = GetScanHistory(ugn, id, 1, 100);
      // A failed read keeps the rows of the previous round, and the loop tries again.
      if (r) rows = *r;
      bool running = std::any_of(rows.begin(), rows.end(), [](const auto& h) { return h.Status == kHistoryRunning; });
      // No rows yet counts as not settled. After a repeated trigger this relies on the new running
      // row being present once TriggerScanner has returned; otherwise the older finished row would
      // end the wait too early.
      if (!rows.empty() && !running) break;
      std::this_thread::sleep_for(20ms);
    }
    return rows;
  }
  // Counts the rows of all scanners in the schema; a failed query gives -1, so it cannot pass for
  // an empty table.
  int64_t HistoryCount(const std::string& schema) {
    auto r = admin_->Query("SELECT count(*) FROM \"" + schema + "\".tarve_app_scan_history");
    return r ? r->Int(0, 0) : -1;
  }

  // The first and last parts name the schema: {"sca", "", "main"} is stored in tarve_sca_main,
  // which is why the schema names in the set-up must change together with these.
  static inline const UGN kA{"sca", "", "main"};
  static inline const UGN kB{"scb", "", "main"};
  static inline db::testing::PgServer* pg_ = nullptr;
  static inline db::PgPool* admin_ = nullptr;
  static inline rdb::PostgresqlHandler* pool_ = nullptr;
  Calls calls_;
};

// Covers both reasons for a refusal: an id without a scanner, and scanners whose types 0 and 3 are
// not among the two that Init registers.
TEST_F(ScannerTest, TriggerRefusalsWriteNoHistory) {
  uint64_t none = AddScanner(kA, "notes", 0);
  uint64_t three = AddScanner(kA, "notes", 3);
  struct Case {
    uint64_t id;
    std::string want;
  } cases[] = {{999999, std::string(kErrNoScanner)}, {none, std::string(kErrNoHandler)},
               {three, std::string(kErrNoHandler)}};
  for (const auto& c : cases) {
    auto st = TriggerScanner(kA, c.id, 1);
    ASSERT_FALSE(st) << c.id;
    EXPECT_EQ(st.error().msg, c.want);
  }
  // Counted directly in the table, because GetScanHistory refuses the unknown id and could not
  // show a stray row for it.
  EXPECT_EQ(HistoryCount("tarve_sca_main"), 0);
}

// Follows history rows through success, a failed handler and a replaced handler. Each trigger adds
// a row of its own, so the expected sizes grow from 1 to 2 per scanner.
TEST_F(ScannerTest, TriggerOutcomesSettleTheHistoryRow) {
  uint64_t rsync = AddScanner(kA, "notes", kTriggerRsync);
  ASSERT_TRUE(TriggerScanner(kA, rsync, 1));
  auto h = SettledHistory(kA, rsync);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Status, kHistoryDone);
  EXPECT_EQ(h[0].TriggerMode, 1);
  // A handler that returns a null payload leaves the field unset, not set to a JSON null.
  EXPECT_FALSE(h[0].Payload.has_value());
  EXPECT_EQ(h[0].ErrMsg.value_or(""), "");
  auto cfg = GetScannerById(kA, rsync);
  ASSERT_TRUE(cfg && cfg->has_value());
  // The times must be equal, not just close: one value has to be written to both the scanner and
  // its history row.
  EXPECT_EQ((*cfg)->LastScanTimestamp, h[0].LastScanTimestamp);

  // Type 1 files a scan task carrying the scanner; a refused filing fails the row.
  uint64_t scan = AddScanner(kA, "photos", kTriggerScanEvent);
  ASSERT_TRUE(TriggerScanner(kA, scan, 1));
  h = SettledHistory(kA, scan);
  ASSERT_EQ(h.size(), 1u);
  // Done means that the task was filed, not that the folder was scanned: request_task here only
  // records the task and nothing runs it.
  EXPECT_EQ(h[0].Status, kHistoryDone);
  {
    std::lock_guard lk(calls_.mu);
    ASSERT_EQ(calls_.tasks.size(), 1u);
    const auto& t = *calls_.tasks[0];
    EXPECT_EQ(t.TaskType, kTaskTypeScanEvent);
    EXPECT_EQ(t.UGN, kA);
    EXPECT_EQ(t.Payload["appScanConfig"]["id"], scan) << t.Payload;
    EXPECT_EQ(t.Payload["appScanConfig"]["appCode"], "photos");
    // Set under the lock and before the next trigger, so the filing that follows is the first one
    // refused.
    calls_.task_result = Err("task store down");
  }
  ASSERT_TRUE(TriggerScanner(kA, scan, 1));
  h = SettledHistory(kA, scan);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].Status, kHistoryFailed);  // newest first
  EXPECT_EQ(h[0].ErrMsg.value_or(""), "task store down");
  // The failure belongs to the new row alone; the earlier outcome stays as it was.
  EXPECT_EQ(h[1].Status, kHistoryDone);

  // A handler registered later replaces the built-in one and leaves its payload.
  RegisterHandler(kTriggerRsync, [](const UGN&, const AppScanConfig& c) {
    // The inner double braces make a JSON object with one key. With one pair fewer, nlohmann would
    // build the array ["seen", "notes"] and the lookup by key below would fail.
    return TriggerResult{{{"seen", c.AppCode.value_or("")}}, Ok()};
  });
  ASSERT_TRUE(TriggerScanner(kA, rsync, 2));
  h = SettledHistory(kA, rsync);
  ASSERT_EQ(h.size(), 2u);
  ASSERT_TRUE(h[0].Payload.has_value());
  EXPECT_EQ((*h[0].Payload)["seen"], "notes");
  // The mode comes from the second argument of the trigger call and is unrelated to the scanner's
  // type, which is also 2 here; the first run of this same scanner recorded mode 1.
  EXPECT_EQ(h[0].TriggerMode, 2);
}

TEST_F(ScannerTest, ListingsFilterAndPageNewestFirst) {
  uint64_t a1 = AddScanner(kA, "notes", 2, "/ufi/usb/s/", "usb");
  uint64_t a2 = AddScanner(kA, "photos", 2, "/ufi/pool/syspool/x", "pool");
  uint64_t a3 = AddScanner(kA, "notes", 2, "/ufi/pool/syspool/y", "pool");
  // A scanner in the other space with a matching app code; it would show up in the lists below if
  // the spaces were mixed.
  AddScanner(kB, "notes", 2);
  // Reduces a listing to its ids and keeps the order, so the comparison checks the sorting as well
  // as the filter.
  auto ids = [](const std::vector<AppScanConfig>& v) {
    std::vector<uint64_t> out;
    for (const auto& c : v) out.push_back(c.ID);
    return out;
  };
  struct Case {
    std::string app, type;
    int64_t page, size;
    // With three scanners and a size of 2, page 1 holds a3 and a2, page 2 holds a1, and page 3 is
    // empty rather than an error.
    std::vector<uint64_t> want;
  } cases[] = {
      {"", "", 1, 10, {a3, a2, a1}},    {"notes", "", 1, 10, {a3, a1}}, {"", "pool", 1, 10, {a3, a2}},
      {"notes", "pool", 1, 10, {a3}},   {"", "", 1, 2, {a3, a2}},       {"", "", 2, 2, {a1}},
      {"", "", 3, 2, {}},               {"none", "", 1, 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app + "/" + c.type + " page " + std::to_string(c.page));
    EXPECT_EQ(ids(ListScanner(kA, c.app, c.type, c.page, c.size)), c.want);
  }
  // One scanner's history never lists another's rows.
  ASSERT_TRUE(TriggerScanner(kA, a1, 1));
  ASSERT_TRUE(TriggerScanner(kA, a2, 1));
  EXPECT_EQ(SettledHistory(kA, a1).size(), 1u);
  EXPECT_EQ(SettledHistory(kA, a2).size(), 1u);
  // An unknown scanner is an error, which keeps it distinct from a known scanner that has not run
  // yet.
  auto none = GetScanHistory(kA, 999999, 1, 10);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg, kErrNoScanner);
}

// The scan task over a plugged-in stick: the whole tree from the root, one file, and
// the refusals.
// The scan type's record in the default language: its count text keeps the
// placeholder that each notice fills (a text formatted without its argument would
// publish "%!d(MISSING)").
TEST_F(ScannerTest, ScanTaskTypeKeepsItsCountPlaceholder) {
  // The type record needs no scanner configuration, so a default-built processor can supply it.
  // The texts depend on the i18n::Init call in SetUp.
  auto t = ScanEventTaskProcessor().Config();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->TaskType, "scan_event_progress");
  EXPECT_EQ(t->TaskName, "扫描文件事件");
  EXPECT_TRUE(t->NotifyIncrement);
  EXPECT_EQ(t->NotifyIncrementTotalTmpl, "已扫描 %d 个文件");
  EXPECT_EQ(t->Limit, 10);
  EXPECT_FALSE(t->Persistent);
}

TEST_F(ScannerTest, ScanTaskReplaysEveryFileOnce) {
  stratafs::testing::OSStandIn os;  // the mount's notices
  namespace fs = std::filesystem;
  // The device is mounted at /media/stick below, which in the sandbox lies under root_, so the
  // files have to be created there.
  fs::path media = fs::path(root_) / "media/stick";
  fs::create_directories(media / "a/b");
  fs::create_directories(media / "empty");
  for (const auto& f : {"top.txt", "a/one.jpg", "a/b/two.jpg"}) std::ofstream(media / f) << "x";
  osentity::BlockDevice dev;
  dev.Name = "sdq1";
  dev.Tran = "usb";
  ASSERT_TRUE(stratafs::device::MountBlockDevice(dev, "/media/stick"));

  // The task's progress after the last run: total and current, or -1 without one.
  std::pair<int64_t, int64_t> progress{-1, -1};
  // Takes a configuration through the steps of a filed task, in the test's own thread: payload,
  // new instance, run. It returns the status with the sorted events and leaves the counts in
  // progress.
  auto run = [&](std::optional<AppScanConfig> cfg, bool cancelled = false) {
    {
      std::lock_guard lk(calls_.mu);
      calls_.events.clear();
    }
    ScanEventTaskProcessor proto;
    // Passing through Payload() checks that the JSON alone is enough to rebuild the processor.
    // Without a configuration the payload is an empty object, which lacks the appScanConfig key.
    auto p = proto.NewInstance(cfg ? ScanEventTaskProcessor(*cfg).Payload() : nlohmann::json::object());
    taskcenter::TaskDO task;
    task.UGN = kA;
    task.TaskType = std::string(kTaskTypeScanEvent);
    // The stop is requested before Run starts, so the walk has to notice it before its first
    // event.
    if (cancelled) task.rt->run.request_stop();  // a cancel word arrived
    // The cast goes sideways from one base to another and throws std::bad_cast if the new instance
    // cannot run tasks.
    auto st = dynamic_cast<taskcenter::RunProcessor&>(*p).Run(task);
    // Reset so that a run which sets no progress cannot pass with the counts of the run before it.
    progress = {-1, -1};
    if (task.Progress) {
      auto rec = task.Progress->Snapshot();
      progress = {rec.Total, rec.Current};
    }
    std::lock_guard lk(calls_.mu);
    auto ev = calls_.events;
    // Directory order is not fixed, so the events are sorted; the expected lists are in byte
    // order, with a/b/two.jpg before a/one.jpg.
    std::sort(ev.begin(), ev.end());
    return std::make_pair(st, ev);
  };
  auto cfg = [](std::string pufi) {
    // This configuration is not stored in the database: the task works from its payload alone.
    AppScanConfig c;
    c.AppCode = "photos";
    c.ScanPUFI = std::move(pufi);
    c.TriggerEventType = 1;
    return c;
  };
  auto [st, ev] = run(cfg("/ufi/usb/stick/"));
  ASSERT_TRUE(st) << st.error().msg;
  EXPECT_EQ(ev, (std::vector<std::string>{"photos /ufi/usb/stick/a/b/two.jpg", "photos /ufi/usb/stick/a/one.jpg",
                                          "photos /ufi/usb/stick/top.txt"}));
  // The progress counts against the folder's files (folders are not counted): a
  // progress without a total would publish nothing.
  EXPECT_EQ(progress, (std::pair<int64_t, int64_t>{3, 3}));
  // Without the trailing slash the path is still walked as a folder, so the slash is not what
  // tells a folder from a file.
  std::tie(st, ev) = run(cfg("/ufi/usb/stick/a"));
  ASSERT_TRUE(st);
  EXPECT_EQ(ev, (std::vector<std::string>{"photos /ufi/usb/stick/a/b/two.jpg", "photos /ufi/usb/stick/a/one.jpg"}));
  EXPECT_EQ(progress, (std::pair<int64_t, int64_t>{2, 2}));
  std::tie(st, ev) = run(cfg("/ufi/usb/stick/a/one.jpg"));
  ASSERT_TRUE(st);
  EXPECT_EQ(ev, std::vector<std::string>{"photos /ufi/usb/stick/a/one.jpg"});
  EXPECT_EQ(progress, (std::pair<int64_t, int64_t>{1, 1}));
  std::tie(st, ev) = run(cfg("/ufi/usb/stick/empty"));
  ASSERT_TRUE(st);
  EXPECT_TRUE(ev.empty());
  // An empty folder still has a progress record: 0 of 0, as opposed to the -1 pair that means none
  // was set.
  EXPECT_EQ(progress, (std::pair<int64_t, int64_t>{0, 0}));

  // A cancelled task stops its walk: no further event.
  std::tie(st, ev) = run(cfg("/ufi/usb/stick/"), true);
  // Cancelling ends the run with success, not with an error.
  ASSERT_TRUE(st);
  EXPECT_TRUE(ev.empty());

  struct Refusal {
    std::optional<AppScanConfig> cfg;
    std::string want;
  } refusals[] = {
      {std::nullopt, std::string(kErrScanTask)},
      {cfg("not a ufi"), "参数错误"},
      {cfg("/ufi/no-such-type/x/"), "参数错误"},
      {cfg("/ufi/usb/stick/missing"), "路径不存在"},
  };
  for (const auto& r : refusals) {
    auto [s, e] = run(r.cfg);
    ASSERT_FALSE(s) << r.want;
    EXPECT_EQ(s.error().msg, r.want);
    // A refusal has to come before the first add event is requested.
    EXPECT_TRUE(e.empty());
  }
}

}  // namespace
}  // namespace tvl::core::scanner
