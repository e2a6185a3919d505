// The system tables against a real PostgreSQL behind PgBouncer.
#include <gtest/gtest.h>

#include "common/db/db.h"
#include "common/db/testing/pg_env.h"
#include "os/internal/pkg/sysmodel/sysmodel.h"

namespace tvl::sysmodel {
namespace {

// Gives each test a pool through the bouncer and a migrated schema. Nothing here drops tables or
// rows, so the tests use keys of their own ("u-1", "given", "json-1" and so on) to stay clear of
// the unique indexes.
class SysModelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* pg = db::testing::SharedPg();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // pool_.
    ASSERT_NE(pg, nullptr) << db::testing::SharedPgError();
    auto p = db::PgPool::Open({.conninfo = pg->BouncerConninfo()});
    ASSERT_TRUE(p) << p.error().msg;
    pool_ = std::move(*p);
    ASSERT_TRUE(pool_->Exec("CREATE SCHEMA IF NOT EXISTS \"tarve_system\""));
    // The second round migrates tables that already exist, which proves that AutoMigrate can be
    // repeated. Each round has its own transaction, so the second one starts from a committed
    // schema.
    for (int round = 0; round < 2; ++round) {
      auto st = pool_->Tx(kSystemSchema, [](db::Handle& h) -> Status {
        for (auto* t : SystemTables()) {
          if (auto s = db::AutoMigrate(h, *t); !s) return s;
        }
        return Ok();
      });
      ASSERT_TRUE(st) << st.error().msg;
    }
  }
  // Passes the schema with each transaction; the raw SQL in the tests relies on it to name tables
  // such as tarve_task without a prefix.
  Status Tx(const std::function<Status(db::Handle&)>& fn) { return pool_->Tx(kSystemSchema, fn); }
  std::unique_ptr<db::PgPool> pool_;
};

TEST_F(SysModelFixture, SevenTablesWithTheirIndexes) {
  auto rows = pool_->Query(
      "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'tarve_system' AND table_name IN "
      "('tarve_app','tarve_app_user','tarve_app_event_register','tarve_app_message_robot_register','tarve_task',"
      "'tarve_task_type','tarve_sync_space')");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->Int(0, 0), 7);
  auto idx = pool_->Query(
      "SELECT indexdef FROM pg_indexes WHERE schemaname = 'tarve_system' AND indexname = "
      "'idx_tarve_app_event_register_event_media'");
  // The size is asserted first because Text(0, 0) below needs a row to read.
  ASSERT_TRUE(idx && idx->Size() == 1);
  // The column order is part of the check: an index on (media_type, event_type) would not match.
  EXPECT_NE(idx->Text(0, 0).find("(event_type, media_type)"), std::string::npos) << idx->Text(0, 0);
}

TEST_F(SysModelFixture, UniqueIndexesRefuseSecondRows) {
  struct Case {
    std::string name;
    std::function<Status(db::Handle&)> insert;
  };
  // Each case sets only the column whose unique index is under test and leaves the other fields at
  // their defaults.
  std::vector<Case> cases = {
      {"app code", [](db::Handle& h) { App a; a.AppCode = "pagewell"; return db::Insert(h, App::Def(), a); }},
      {"task uuid", [](db::Handle& h) { TaskEntity t; t.UUID = "u-1"; return db::Insert(h, TaskEntity::Def(), t); }},
      {"task type", [](db::Handle& h) { TaskTypeEntity t; t.TaskType = "copy"; return db::Insert(h, TaskTypeEntity::Def(), t); }},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(Tx(c.insert)) << c.name;
    // The same insert runs again in a new transaction: the first has to be committed, and
    // PostgreSQL aborts a transaction once a statement in it fails.
    auto again = Tx(c.insert);
    ASSERT_FALSE(again) << c.name;
    EXPECT_TRUE(db::IsUniqueViolation(again.error())) << c.name << ": " << again.error().msg;
  }
}

TEST_F(SysModelFixture, TaskStatusDefaultsOnlyWhenLeftOut) {
  ASSERT_TRUE(Tx([](db::Handle& h) -> Status {
    // Written as raw SQL because a TaskEntity already starts with Status "waiting", so Insert
    // could not show the default of the column itself.
    auto r = h.Exec("INSERT INTO tarve_task (uuid, created_at, updated_at) VALUES (?, 1, 1)", {"no-status"});
    if (!r) return Err(r.error());
    TaskEntity t;
    t.UUID = "given";
    t.Status = "running";
    return db::Insert(h, TaskEntity::Def(), t);
  }));
  ASSERT_TRUE(Tx([](db::Handle& h) -> Status {
    // "given" sorts before "no-status", so at(0) is the row from Insert and at(1) the raw one.
    auto rows = db::Find(h, TaskEntity::Def(), "WHERE uuid IN (?, ?) ORDER BY uuid", {"given", "no-status"});
    // EXPECT_ is used inside these lambdas because ASSERT_ expands to a bare return, which does
    // not compile in a function returning Status.
    EXPECT_TRUE(rows);
    EXPECT_EQ(rows->at(0).Status, "running");
    EXPECT_EQ(rows->at(1).Status, "waiting");
    EXPECT_FALSE(rows->at(1).Payload.has_value());   // NULL payload
    EXPECT_FALSE(rows->at(1).Progress.has_value());  // NULL progress
    return Ok();
  }));
}

// Tests both sides of the limit: 2147483648 is one more than a signed 32-bit column can hold,
// 2147483647 is the largest value that fits. The refused insert stores nothing, so the second one
// can reuse the task type "big".
TEST_F(SysModelFixture, TaskTypeIntervalAbove32BitsIsRefused) {
  TaskTypeEntity t;
  t.TaskType = "big";
  t.NotifyTimeInterval = 2147483648LL;
  auto st = Tx([&](db::Handle& h) { return db::Insert(h, TaskTypeEntity::Def(), t); });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().msg.find("out of range"), std::string::npos) << st.error().msg;
  t.NotifyTimeInterval = 2147483647LL;
  EXPECT_TRUE(Tx([&](db::Handle& h) { return db::Insert(h, TaskTypeEntity::Def(), t); }));
}

TEST_F(SysModelFixture, JsonColumnsAndOwnerRoundTrip) {
  TaskEntity t;
  t.UUID = "json-1";
  t.Payload = nlohmann::json{{"src", "/a"}, {"n", 3}};
  t.Progress = nlohmann::json{{"percent", 50}};
  t.Username = "alice";
  t.GroupName = "alice";
  t.Namespace = "main";
  ASSERT_TRUE(Tx([&](db::Handle& h) { return db::Insert(h, TaskEntity::Def(), t); }));
  ASSERT_TRUE(Tx([&](db::Handle& h) -> Status {
    auto got = db::First(h, TaskEntity::Def(), "WHERE uuid = ?", {"json-1"});
    EXPECT_TRUE(got && got->has_value());
    // The first star opens the result, the second the optional row in it; the reference is valid
    // only as long as got lives.
    const TaskEntity& r = **got;
    EXPECT_EQ(r.Payload->at("n"), 3);
    EXPECT_EQ(r.Progress->at("percent"), 50);
    EXPECT_EQ(r.ToUGN(), (osentity::UserGroupNamespace{"alice", "alice", "main"}));
    auto j = TaskEntity::Def().ToJson(r);
    EXPECT_EQ(j["uuid"], "json-1");
    EXPECT_EQ(j["namespace"], "main");
    EXPECT_TRUE(j["currentContent"].is_null());
    return Ok();
  }));
}

// Inserts one subscription and one space for the same app code, then reads the joined row through
// the scan-only table definition.
TEST_F(SysModelFixture, UserAppEventRegisterScansTheJoin) {
  ASSERT_TRUE(Tx([](db::Handle& h) -> Status {
    AppEventRegister r;
    r.AppCode = "clipfeed";
    r.EventCode = "video";
    r.Priority = 3;
    if (auto st = db::Insert(h, AppEventRegister::Def(), r); !st) return st;
    AppUser u;
    u.AppCode = "clipfeed";
    u.FollowDirs = "/a,/b";
    u.Username = u.GroupName = "bob";
    u.Namespace = "main";
    return db::Insert(h, AppUser::Def(), u);
  }));
  ASSERT_TRUE(Tx([](db::Handle& h) -> Status {
    // Both tables have a follow_dirs column, so the space's one needs the alias user_follow_dirs
    // to reach UserFollowDirs; r.* supplies the inherited fields.
    auto rows = h.Query(
        "SELECT r.*, u.follow_dirs AS user_follow_dirs FROM tarve_app_event_register r JOIN tarve_app_user u "
        "ON u.app_code = r.app_code WHERE u.username = ?",
        {"bob"});
    EXPECT_TRUE(rows) << rows.error().msg;
    auto out = UserAppEventRegister::Def().ScanAll(*rows);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].UserFollowDirs, "/a,/b");
    // With value_or(0) a priority lost on the way fails the comparison instead of reading an empty
    // optional.
    EXPECT_EQ(out[0].Priority.value_or(0), 3);
    return Ok();
  }));
}

}  // namespace
}  // namespace tvl::sysmodel
