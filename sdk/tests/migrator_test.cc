// The migration of an app's tables in a space, on a real PostgreSQL behind PgBouncer.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/db/pg.h"
#include "common/db/testing/pg_env.h"
#include "sdk/log/log.h"
#include "sdk/migrator.h"
#include "sdk/testing/stand_in.h"

namespace tvl::sdk {
namespace {

// Drops the result of the statement and keeps only its error, which is the form a migration
// function returns.
Status Sql(db::Handle& h, const std::string& sql) {
  auto r = h.Exec(sql);
  return r ? Ok() : Err(r.error());
}

// The pool is shared by the suite, while the schema is made anew for each test. The names follow
// from the fixture's values: the space "mig" and "main" gives the schema tarve_mig_main, and the
// app code "notes" gives the table migrations_notes.
class MigratorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto* pg = db::testing::SharedPg();
    ASSERT_NE(pg, nullptr) << db::testing::SharedPgError();
    // Opened into a local first, so that pool_ stays null after a failure and the check in SetUp
    // stops each test.
    auto pool = db::PgPool::Open({.conninfo = pg->BouncerConninfo()});
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = std::shared_ptr<db::PgPool>(std::move(*pool));
  }
  static void TearDownTestSuite() { pool_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(pool_);
    // CASCADE also removes the tables a previous test left, so each test begins with an empty
    // schema and no recorded migrations.
    ASSERT_TRUE(pool_->Exec("DROP SCHEMA IF EXISTS tarve_mig_main CASCADE"));
    ASSERT_TRUE(pool_->Exec("CREATE SCHEMA tarve_mig_main"));
    fs_ = std::make_shared<ability::FS>(ability::FS{&code_, pool_});
    // The sink captures this fixture, so TearDown has to remove it before the members are
    // destroyed.
    log::SetSink([this](const log::Entry& e) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(e.message);
    });
  }
  void TearDown() override { log::SetSink(nullptr); }

  // A failed query gives a marker instead of an empty list, so that a missing table is not
  // mistaken for one without rows.
  std::vector<std::string> Recorded() {
    auto r = pool_->Query("SELECT id FROM tarve_mig_main.migrations_notes ORDER BY id");
    std::vector<std::string> out;
    if (!r) return {"<no table>"};
    for (int i = 0; i < r->Size(); ++i) out.push_back(r->Text(i, 0));
    return out;
  }
  // to_regclass yields NULL for an unknown name instead of raising an error. A query that fails
  // also counts as absent.
  bool Exists(const std::string& table) {
    auto r = pool_->Query("SELECT to_regclass(?) IS NOT NULL", {"tarve_mig_main." + table});
    return r && r->Bool(0, 0);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

  static std::shared_ptr<db::PgPool> pool_;
  // The file system ability holds a pointer to this string, so it is declared before fs_ and
  // outlives it.
  std::string code_ = "notes";
  std::shared_ptr<ability::FS> fs_;
  testing::ScopedEnvironment env_{{{"APPCODE", "notes"}}};
  dto::UserGroupNamespace space_{"mig", "", "main"};
  std::mutex mu_;
  std::vector<std::string> lines_;
};
std::shared_ptr<db::PgPool> MigratorTest::pool_;

TEST_F(MigratorTest, AFreshSchemaIsInitialisedThenEachNewMigrationRunsOnce) {
  std::atomic<int> inits{0};
  std::vector<std::string> ran;
  // v1 adds column a, which the init function's table already has, so running it on a fresh schema
  // would fail with a duplicate column.
  std::vector<MigrationVersion> list{
      {"v1", [&](db::Handle& h) { ran.push_back("v1"); return Sql(h, "ALTER TABLE faas_t ADD COLUMN a int"); }},
      {"v2", [&](db::Handle&) { ran.push_back("v2"); return Ok(); }},
  };
  auto init = [&](db::Handle& h) {
    ++inits;
    return Sql(h, "CREATE TABLE faas_t (id int PRIMARY KEY, a int)");
  };
  // Returns the list as it is at the time of the call, so a migration appended later is seen by
  // the same migrator.
  auto versions = [&] { return list; };

  ModelMigrator m(init, versions, fs_);
  ASSERT_TRUE(m.Migrate(space_));
  EXPECT_EQ(inits, 1);
  EXPECT_TRUE(ran.empty()) << "listed migrations are recorded, not run, on a fresh schema";
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"SCHEMA_INIT", "v1", "v2"}));
  EXPECT_TRUE(Exists("faas_t"));

  // Again with nothing new: nothing runs.
  ASSERT_TRUE(m.Migrate(space_));
  EXPECT_EQ(inits, 1);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"SCHEMA_INIT", "v1", "v2"}));

  // A new migration runs once and is recorded; an id recorded but no longer listed
  // is tolerated.
  ASSERT_TRUE(pool_->Exec("INSERT INTO tarve_mig_main.migrations_notes (id) VALUES ('gone')"));
  // The only listed id without a record, so it is the only one to run.
  list.push_back({"v3", [&](db::Handle& h) { ran.push_back("v3"); return Sql(h, "CREATE TABLE faas_t3 (id int)"); }});
  ASSERT_TRUE(m.Migrate(space_));
  EXPECT_EQ(ran, std::vector<std::string>{"v3"});
  EXPECT_TRUE(Exists("faas_t3"));
  // The expected order puts upper case before lower case, so it relies on the database sorting
  // text by byte value.
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"SCHEMA_INIT", "gone", "v1", "v2", "v3"}));
  EXPECT_TRUE(Lines().empty());
}

TEST_F(MigratorTest, AFailedStatementReachesTheCallerAndNothingOfTheRunIsKept) {
  std::vector<MigrationVersion> list;
  // The list is still empty on the first run, which therefore records SCHEMA_INIT alone and
  // commits it before the failing run begins.
  ModelMigrator m([](db::Handle& h) { return Sql(h, "CREATE TABLE faas_t (id int)"); }, [&] { return list; }, fs_);
  ASSERT_TRUE(m.Migrate(space_));
  // v4 succeeds and v5 alters a table that does not exist. PostgreSQL then aborts the whole
  // transaction, so v4's table and its record go with it.
  list = {{"v4", [](db::Handle& h) { return Sql(h, "CREATE TABLE faas_t4 (id int)"); }},
          {"v5", [](db::Handle& h) { return Sql(h, "ALTER TABLE no_such_table ADD COLUMN b int"); }}};
  auto st = m.Migrate(space_);
  ASSERT_FALSE(st) << "the commit of an aborted transaction fails";
  EXPECT_FALSE(Exists("faas_t4")) << "the work before the failure is rolled back too";
  EXPECT_EQ(Recorded(), std::vector<std::string>{"SCHEMA_INIT"});
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Migrate [mig-main] err: ")) << lines[0];

  // A migration that fails without a failed statement: the run stops there, what came
  // before commits, and the failure is logged only.
  list = {{"v4", [](db::Handle& h) { return Sql(h, "CREATE TABLE faas_t4 (id int)"); }},
          {"v5", [](db::Handle&) { return Status(Err("not now")); }},
          {"v6", [](db::Handle& h) { return Sql(h, "CREATE TABLE faas_t6 (id int)"); }}};
  // Success here does not mean that the whole list ran: v5 returned an error without breaking the
  // transaction, so v4 was kept and v6 was not tried. v4 runs again because its earlier record was
  // rolled back.
  ASSERT_TRUE(m.Migrate(space_));
  EXPECT_TRUE(Exists("faas_t4"));
  EXPECT_FALSE(Exists("faas_t6"));
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"SCHEMA_INIT", "v4"}));
  lines = Lines();
  // The fixture gathers lines over the whole test: the first is from the aborted run, the second
  // from this one.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Migrate [mig-main] err: not now");
}

// The ids are checked as a list before init runs. In v1, v2, v1 the third entry repeats the first,
// and the error names it.
TEST_F(MigratorTest, ABadListIsRefusedBeforeTheDatabaseIsTouched) {
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    std::string error;
  } cases[] = {
      {"reserved", {"v1", "SCHEMA_INIT"}, "schemarun: Reserved migration ID: \"SCHEMA_INIT\""},
      {"repeated", {"v1", "v2", "v1"}, "schemarun: Duplicated migration ID: \"v1\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool init_ran = false;
    std::vector<MigrationVersion> list;
    for (auto& id : c.ids) list.push_back({id, [](db::Handle&) { return Ok(); }});
    ModelMigrator m([&](db::Handle&) { init_ran = true; return Ok(); }, [&] { return list; }, fs_);
    auto st = m.Migrate(space_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, c.error);
    EXPECT_FALSE(init_ran);
    // The bookkeeping table is absent too, so the refusal came before any table was set up.
    EXPECT_FALSE(Exists("migrations_notes")) << "no table made";
  }
}

TEST_F(MigratorTest, WithoutAnyFunctionNoTransactionIsOpened) {
  // No database at all: a transaction would fail with "app has no database".
  std::string code = "notes";
  auto no_db = std::make_shared<ability::FS>(ability::FS{&code, nullptr});
  // With neither an init function nor a version list there is nothing to do, so the missing
  // database is not noticed.
  ModelMigrator empty(nullptr, nullptr, no_db);
  EXPECT_TRUE(empty.Migrate(space_));
  // An init function alone is enough to need a transaction, and so a database.
  ModelMigrator needs_one([](db::Handle&) { return Ok(); }, nullptr, no_db);
  auto st = needs_one.Migrate(space_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "app has no database");
  // A space whose schema does not exist is refused: nothing lands in "public".
  ModelMigrator m([](db::Handle& h) { return Sql(h, "CREATE TABLE faas_nowhere (id int)"); }, nullptr, fs_);
  // Becomes tarve_ghost_main, a schema that SetUp does not create.
  st = m.Migrate({"ghost", "", "main"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "schema \"tarve_ghost_main\" does not exist");
  // Looks for both the app's table and the bookkeeping table, since either could have landed in
  // the default schema.
  auto r = pool_->Query("SELECT to_regclass('public.faas_nowhere') IS NULL AND to_regclass('public.migrations_notes') IS NULL");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Bool(0, 0));
}

}  // namespace
}  // namespace tvl::sdk
