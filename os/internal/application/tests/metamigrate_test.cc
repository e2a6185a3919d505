/*
 * Drives the migration with a database service that only records calls, so the tests can check
 * which spaces were handled, with which pool names and how many at a time. MigrateUserDB calls the
 * fake from several threads; its lists are therefore filled under a mutex and its counters are
 * atomic. The tests read the lists without the lock, which works because MigrateUserDB joins its
 * threads before it returns. Order is not compared for migrated spaces, since the threads finish
 * in varying order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "common/db/handle.h"
#include "os/internal/osservice/testing/fakes.h"
#include "os/internal/application/metamigrate.h"

namespace tvl::application {
namespace {

using Users = osservice::fakes::UserList;

// Records what the migration asks of the database service.
class RecordingRDB : public osservice::RDBService {
 public:
  std::mutex mu;
  std::vector<std::string> created;
  std::set<std::string> migrated;
  std::vector<std::vector<std::string>> pools_seen;
  // running counts the Exec calls in progress; peak keeps the highest value it ever reached.
  std::atomic<int> running{0}, peak{0};
  std::string failing;  // a schema whose Exec fails

  void Check() override {}
  Status Init() override { return Ok(); }
  Status Destroy() override { return Ok(); }
  void StopServer() override {}
  void SnapshotDBData() override {}
  bool CheckServerReady() override { return true; }
  Status CheckServerStateAndConnect() override { return Ok(); }
  Status InitializeDataDir() override { return Ok(); }
  Status EnableVectorSupport() override { return Ok(); }
  Status CreateSchema(const std::string& s) override {
    std::lock_guard lk(mu);
    created.push_back(s);
    return Err("exists");  // ignored by the caller
  }
  Status DropSchema(const std::string&) override { return Ok(); }
  bool ExistsSchema(const std::string&) override { return false; }
  Status MigrateSystemSchema() override { return Ok(); }
  Status DropTable(const std::string&, const std::vector<std::string>&) override { return Ok(); }
  Status ExecSys(const std::function<Status(db::Handle&)>&) override { return Ok(); }
  void Reload() override {}
  Status Exec(const osentity::UserGroupNamespace& ugn, const std::function<Status(db::Handle&)>& fn) override {
    int now = ++running;
    int p = peak;
    // Raises peak to now unless it is already as high. With peak 2 and now 3 the exchange stores
    // 3; if another thread has stored 4 in between, the exchange fails, loads 4 into p and the
    // loop ends.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    // Keeps each call open long enough for the others to overlap with it; without the pause the
    // peak could stay at 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A handle without a database: fn needs one to pass on, and MigrateUserSchemaToLatest below
    // ignores it.
    struct NoDb : db::Handle {
      db::Dialect dialect() const override { return db::Dialect::kPostgres; }
      Result<db::Rows> Query(std::string_view, const db::Params&) override { return Err("none"); }
      Result<int64_t> Exec(std::string_view, const db::Params&) override { return Err("none"); }
    } h;
    Status st = ugn.SchemaName() == failing ? Err("broken space") : fn(h);
    {
      std::lock_guard lk(mu);
      // Added whatever the outcome, so migrated means that Exec was called for the space, not that
      // it succeeded.
      migrated.insert(ugn.SchemaName());
    }
    --running;
    return st;
  }
  Status MigrateUserSchema(const osentity::UserGroupNamespace&, const std::string&) override { return Ok(); }
  Status MigrateUserSchemaToLatest(db::Handle&, const std::vector<std::string>& pools) override {
    std::lock_guard lk(mu);
    pools_seen.push_back(pools);
    return Ok();
  }
};

TEST(MigrateUserDB, TwoUsersGiveFiveSchemasEvenWhenOneFails) {
  Users users;
  users.names = {"alice", "bob"};
  RecordingRDB rdb;
  rdb.failing = "tarve_alice_private";
  MigrateUserDB(users, [] { return std::vector<std::string>{"syspool", "pool-a1b"}; }, rdb);
  std::set<std::string> want = {"tarve_group_common", "tarve_alice_main", "tarve_alice_private", "tarve_bob_main",
                                "tarve_bob_private"};
  // The failing space is in the set as well, and the spaces around it were still handled.
  EXPECT_EQ(rdb.migrated, want);
  EXPECT_EQ(std::set<std::string>(rdb.created.begin(), rdb.created.end()), want);
  EXPECT_EQ(rdb.pools_seen.size(), 4u);  // the failing space never reached its callback
  for (auto& p : rdb.pools_seen) EXPECT_EQ(p, (std::vector<std::string>{"syspool", "pool-a1b"}));
}

// The pool callback sets a flag, which shows that the early return comes before the pools are
// asked for.
TEST(MigrateUserDB, NoUserMeansNothingEvenWithPools) {
  Users users;
  RecordingRDB rdb;
  bool asked = false;
  MigrateUserDB(users, [&] {
    asked = true;
    return std::vector<std::string>{"syspool"};
  }, rdb);
  EXPECT_FALSE(asked);
  EXPECT_TRUE(rdb.created.empty());
  EXPECT_TRUE(rdb.migrated.empty());
}

// Having no pools differs from having no users: the three spaces of alice are migrated, each with
// an empty pool list.
TEST(MigrateUserDB, NoPoolStillMigratesWithAnEmptyList) {
  Users users;
  users.names = {"alice"};
  RecordingRDB rdb;
  MigrateUserDB(users, [] { return std::vector<std::string>{}; }, rdb);
  EXPECT_EQ(rdb.migrated.size(), 3u);
  for (auto& p : rdb.pools_seen) EXPECT_TRUE(p.empty());
}

TEST(MigrateUserDB, AtMostFourSpacesAtOnceAndInvalidNamesSkipped) {
  Users users;
  for (int i = 0; i < 6; ++i) users.names.push_back("user" + std::to_string(i));
  // The quote makes the name invalid, so both of its spaces are skipped: 15 are listed and 13
  // reach the database.
  users.names.push_back("bad\"name");
  RecordingRDB rdb;
  MigrateUserDB(users, [] { return std::vector<std::string>{"syspool"}; }, rdb);
  EXPECT_EQ(rdb.migrated.size(), 13u);  // group space + 6 users x 2
  EXPECT_LE(rdb.peak.load(), 4);
  // The lower bound shows that spaces really run in parallel; a sequential loop would pass the
  // upper bound too.
  EXPECT_GE(rdb.peak.load(), 2);
  // The check of the name comes before CreateSchema, so a quote never gets into a schema name.
  for (auto& s : rdb.created) EXPECT_EQ(s.find('"'), std::string::npos);
}

TEST(SpacesOf, OrderGroupThenMainAndPrivate) {
  auto s = SpacesOf({"alice"});
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], (osentity::UserGroupNamespace{"group", "group", "common"}));
  EXPECT_EQ(s[1], (osentity::UserGroupNamespace{"alice", "alice", "main"}));
  EXPECT_EQ(s[2], (osentity::UserGroupNamespace{"alice", "alice", "private"}));
}

}  // namespace
}  // namespace tvl::application
