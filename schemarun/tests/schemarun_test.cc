// The runner over a real SQLite file (the runner only needs a db::Handle).
#include <gtest/gtest.h>

#include <filesystem>

#include "common/db/db.h"
#include "schemarun/schemarun.h"

namespace tvl::schemarun {
namespace {

// Gives each test a database file of its own and two logs of what the runner called. Tests compare
// calls_, what ran, with Ids(), what was recorded; the two differ when the initialiser stands in
// for migrations.
class RunnerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvl-schemarun-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto p = db::SqlitePool::Open({.path = dir_ + "/m.db"});
    ASSERT_TRUE(p);
    pool_ = std::move(*p);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Two pool names, so that a check on pools_seen_ notices a lost or reordered entry.
  Options Opts() { return {.TableName = "migrations_os", .IDColumnName = "id", .IDColumnSize = 255, .Pools = {"syspool", "p2"}}; }

  // Runs a migrator built by make inside one transaction; returns the run's status.
  Status RunWith(const std::function<Status(db::Handle&)>& fn) { return pool_->Tx(fn); }

  // Ids in the order they were inserted, which rowid gives here. When the table does not exist the
  // query fails and the list stays empty; the rollback test relies on that.
  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    (void)pool_->Tx([&](db::Handle& h) -> Status {
      auto rows = h.Query("SELECT id FROM migrations_os ORDER BY rowid");
      if (!rows) return Ok();
      for (int r = 0; r < rows->Size(); ++r) ids.push_back(rows->Text(r, 0));
      return Ok();
    });
    return ids;
  }
  bool TableExists() {
    bool exists = false;
    (void)pool_->Tx([&](db::Handle& h) -> Status {
      exists = db::TableExists(h, "migrations_os").value_or(false);
      return Ok();
    });
    return exists;
  }

  std::string dir_;
  std::unique_ptr<db::SqlitePool> pool_;
  std::vector<std::string> calls_;
  std::vector<std::vector<std::string>> pools_seen_;

  // Makes a migration or initialiser that only logs its name and the pools it got, and succeeds.
  // The name is captured by copy because the function outlives this call; it also holds the
  // fixture's pointer, so it must not outlive the test.
  MigrateFunc Rec(std::string name) {
    return [this, name](db::Handle&, const std::vector<std::string>& pools) {
      calls_.push_back(name);
      pools_seen_.push_back(pools);
      return Ok();
    };
  }
};

TEST_F(RunnerFixture, EmptySchemaRunsInitialiserOnceAndRecordsEveryId) {
  // Round 0 finds an empty table, calls the initialiser and records both ids. Round 1 finds
  // SCHEMA_INIT, then v1 and v2 as applied, and calls nothing, so calls_ still holds one entry.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(RunWith([&](db::Handle& h) {
      return SchemaMigrator(h, Opts(), {{"v1", Rec("v1"), nullptr}, {"v2", Rec("v2"), nullptr}}, Rec("init")).Migrate();
    }));
  }
  EXPECT_EQ(calls_, std::vector<std::string>{"init"});
  EXPECT_EQ(Ids(), (std::vector<std::string>{"SCHEMA_INIT", "v1", "v2"}));
  for (auto& p : pools_seen_) EXPECT_EQ(p, (std::vector<std::string>{"syspool", "p2"}));
}

TEST_F(RunnerFixture, TableWithFirstIdRunsOnlyTheMissingMigration) {
  // The table already holds v1 but no SCHEMA_INIT. One row is enough to make the schema not new,
  // so the initialiser is passed over and its mark is not added either.
  ASSERT_TRUE(RunWith([&](db::Handle& h) -> Status {
    (void)h.Exec("CREATE TABLE migrations_os (id VARCHAR(255) PRIMARY KEY)");
    (void)h.Exec("INSERT INTO migrations_os VALUES ('v1')");
    return SchemaMigrator(h, Opts(), {{"v1", Rec("v1"), nullptr}, {"v2", Rec("v2"), nullptr}}, Rec("init")).Migrate();
  }));
  EXPECT_EQ(calls_, std::vector<std::string>{"v2"});
  EXPECT_EQ(pools_seen_.at(0), (std::vector<std::string>{"syspool", "p2"}));
  EXPECT_EQ(Ids(), (std::vector<std::string>{"v1", "v2"}));
}

TEST_F(RunnerFixture, ListErrorsComeBeforeAnyChange) {
  struct Case {
    std::string name;
    std::vector<Migration> list;
    bool with_init;
    std::string want;
  };
  std::vector<Case> cases = {
      {"nothing", {}, false, "schemarun: No migration defined"},
      {"reserved", {{"v1", nullptr, nullptr}, {"SCHEMA_INIT", nullptr, nullptr}}, true,
       "schemarun: Reserved migration ID: \"SCHEMA_INIT\""},
      {"duplicate", {{"a", nullptr, nullptr}, {"b", nullptr, nullptr}, {"b", nullptr, nullptr}, {"a", nullptr, nullptr}},
       true, "schemarun: Duplicated migration ID: \"b\""},
  };
  for (auto& c : cases) {
    // The runner's status is carried out in st while the callback returns Ok, so the transaction
    // commits. Had the error been returned, a rollback could hide a table the runner had made, and
    // the TableExists check would prove nothing.
    Status st = Ok();
    (void)RunWith([&](db::Handle& h) {
      st = SchemaMigrator(h, Opts(), c.list, c.with_init ? Rec("init") : nullptr).Migrate();
      return Ok();
    });
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().msg, c.want) << c.name;
    EXPECT_FALSE(TableExists()) << c.name;
    EXPECT_TRUE(calls_.empty()) << c.name;
  }
}

TEST_F(RunnerFixture, UnknownIdInTableFailsWhenValidating) {
  // Set up in a transaction of its own, so the row is committed before the runner looks.
  ASSERT_TRUE(RunWith([&](db::Handle& h) -> Status {
    (void)h.Exec("CREATE TABLE migrations_os (id VARCHAR(255) PRIMARY KEY)");
    (void)h.Exec("INSERT INTO migrations_os VALUES ('v0-gone')");
    return Ok();
  }));
  Options o = Opts();
  o.ValidateUnknownMigrations = true;
  Status st = Ok();
  (void)RunWith([&](db::Handle& h) {
    st = SchemaMigrator(h, o, {{"v1", Rec("v1"), nullptr}}, Rec("init")).Migrate();
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "schemarun: Found migration in DB that does not exist in code");
  // The unknown id is found before the initialiser or a migration gets its turn.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(RunnerFixture, InitialiserWithoutMigrationsRecordsOnlySchemaInit) {
  // With an empty list neither loop over the migrations has anything to do, so the mark is the
  // only row.
  ASSERT_TRUE(RunWith([&](db::Handle& h) { return SchemaMigrator(h, Opts(), {}, Rec("init")).Migrate(); }));
  EXPECT_EQ(Ids(), std::vector<std::string>{"SCHEMA_INIT"});
}

TEST_F(RunnerFixture, FailedMigrationIsNotRecordedAndRunsAgain) {
  bool fail = true;
  // Reads fail by reference, so the same migration can break in the first run and succeed in the
  // second.
  auto v2 = [&](db::Handle&, const std::vector<std::string>&) -> Status {
    calls_.push_back("v2");
    if (fail) return Err("v2 broke");
    return Ok();
  };
  auto run = [&] {
    Status st = Ok();
    (void)RunWith([&](db::Handle& h) {
      // No initialiser is given, so v1 really runs. The third entry has an empty id, which is
      // reached only once v2 succeeds.
      st = SchemaMigrator(h, Opts(), {{"v1", Rec("v1"), nullptr}, {"v2", v2, nullptr}, {"", Rec("x"), nullptr}})
               .Migrate();
      return Ok();  // commit what the runner did, as a caller without a transaction would
    });
    return st;
  };
  auto st = run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "v2 broke");
  // v1 was recorded before v2 failed; v2 was not, as its id is inserted only after its function
  // returns success.
  EXPECT_EQ(Ids(), std::vector<std::string>{"v1"});
  fail = false;
  st = run();
  ASSERT_FALSE(st);  // the empty id after v2 is refused
  EXPECT_EQ(st.error().msg, "schemarun: Missing ID in migration");
  // The second run skips v1, applies and records v2, and then stops at the empty id. The error
  // does not take v2 back, because this run uses no savepoint.
  EXPECT_EQ(Ids(), (std::vector<std::string>{"v1", "v2"}));
}

TEST_F(RunnerFixture, UseTransactionUndoesAFailedRun) {
  Options o = Opts();
  o.UseTransaction = true;
  Status st = Ok();
  (void)RunWith([&](db::Handle& h) {
    // v1 changes the schema for real and v2 then fails. The outer transaction commits, so only the
    // runner's savepoint can have undone v1's table.
    st = SchemaMigrator(h, o,
                        {{"v1", [](db::Handle& h2, const std::vector<std::string>&) -> Status {
                            auto r = h2.Exec("CREATE TABLE made_by_v1 (x integer)");
                            if (!r) return Err(r.error());
                            return Ok();
                          }, nullptr},
                         {"v2", [](db::Handle&, const std::vector<std::string>&) -> Status { return Err("no"); }, nullptr}})
             .Migrate();
    return Ok();
  });
  ASSERT_FALSE(st);
  // The migrations table was created inside the savepoint too, so it is gone and Ids() has nothing
  // to read.
  EXPECT_TRUE(Ids().empty());
  bool made = true;
  (void)pool_->Tx([&](db::Handle& h) -> Status {
    // A failed lookup counts as present, so it cannot make the check below pass.
    made = db::TableExists(h, "made_by_v1").value_or(true);
    return Ok();
  });
  EXPECT_FALSE(made);
}

}  // namespace
}  // namespace tvl::schemarun
