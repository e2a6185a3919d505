// Transactions of an app in a space's schema, on a real PostgreSQL behind PgBouncer.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/db/pg.h"
#include "common/db/testing/pg_env.h"
#include "sdk/internal/rdb/rdb.h"

namespace tvl::sdk::rdb {
namespace {

// The suite shares two pools: admin_ prepares and checks tables by schema-qualified names, and
// app_ is the pool handed to Exec. Each test starts with empty faas_t tables in both schemas and
// collects its own SQL log lines.
class RdbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto* pg = db::testing::SharedPg();
    ASSERT_NE(pg, nullptr) << db::testing::SharedPgError();
    auto admin = db::PgPool::Open({.conninfo = pg->BouncerConninfo()});
    ASSERT_TRUE(admin) << admin.error().msg;
    for (const char* s : {"tarve_rdbann_main", "tarve_group_space_1a2"}) {
      // Dropping first lets the suite run again on a database where an earlier run left its
      // schemas.
      ASSERT_TRUE((*admin)->Exec(std::string("DROP SCHEMA IF EXISTS \"") + s + "\" CASCADE"));
      ASSERT_TRUE((*admin)->Exec(std::string("CREATE SCHEMA \"") + s + "\""));
      ASSERT_TRUE((*admin)->Exec(std::string("CREATE TABLE \"") + s + "\".faas_t (id int PRIMARY KEY)"));
    }
    // With no faas_t in public, an unqualified faas_t resolves only if the space's schema is on
    // the search path.
    ASSERT_TRUE((*admin)->Exec("DROP TABLE IF EXISTS public.faas_t"));
    // Ownership moves to the raw static pointer; TearDownTestSuite deletes it.
    admin_ = std::move(*admin).release();
    // One connection, so that the next transaction meets the same client connection.
    db::PgPool::Options o{.conninfo = pg->BouncerConninfo()};
    o.limits.max_open = 1;
    o.limits.max_idle = 1;
    auto app = db::PgPool::Open(std::move(o));
    ASSERT_TRUE(app) << app.error().msg;
    app_ = std::move(*app).release();
  }
  static void TearDownTestSuite() {
    delete app_;
    delete admin_;
    app_ = admin_ = nullptr;
  }
  void SetUp() override {
    // app_ is assigned last in SetUpTestSuite, so null means that a step of the suite's setup
    // failed.
    if (app_ == nullptr) GTEST_SKIP() << "no database";
    ASSERT_TRUE(admin_->Exec("DELETE FROM tarve_rdbann_main.faas_t"));
    ASSERT_TRUE(admin_->Exec("DELETE FROM tarve_group_space_1a2.faas_t"));
    lines_.clear();
    // The sink holds this fixture's address, so TearDown has to replace it before the fixture is
    // destroyed.
    NewLogger().SetSink([this](std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override { NewLogger().SetSink(nullptr); }
  // A failed count gives -1, so a test that expects 0 rows cannot pass on a broken query.
  int64_t Rows(const std::string& schema) {
    auto r = admin_->Query("SELECT count(*) FROM \"" + schema + "\".faas_t");
    return r ? r->Int(0, 0) : -1;
  }

  static db::PgPool* admin_;
  static db::PgPool* app_;
  std::vector<std::string> lines_;
};
db::PgPool* RdbTest::admin_ = nullptr;
db::PgPool* RdbTest::app_ = nullptr;

TEST_F(RdbTest, TheSpacesSchemaIsOnThePathForThatTransactionOnly) {
  // An empty group takes the user's name, giving tarve_rdbann_main; with a group set, the user bob
  // does not appear in the schema name.
  struct Case {
    dto::UserGroupNamespace ugn;
    std::string schema;
  } cases[] = {{{"rdbann", "", "main"}, "tarve_rdbann_main"}, {{"bob", "group", "space_1a2"}, "tarve_group_space_1a2"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.schema);
    std::string current;
    auto st = Exec(app_, c.ugn, [&](db::Handle& h) -> Status {
      auto r = h.Query("SELECT current_schema()");
      if (!r) return Err(r.error());
      current = r->Text(0, 0);
      auto n = h.Exec("INSERT INTO faas_t (id) VALUES (?)", {int64_t{1}});
      return n ? Ok() : Err(n.error());
    });
    ASSERT_TRUE(st) << st.error().msg;
    EXPECT_EQ(current, c.schema);
    EXPECT_EQ(Rows(c.schema), 1) << "the unqualified table is the space's";
    // Exec takes the namespace by reference and completes it; the first case goes in with an empty
    // group name.
    EXPECT_FALSE(c.ugn.GroupName.empty()) << "the group name is filled in";
    // The pooled connection carries no space afterwards.
    auto after = app_->Query("SELECT current_setting('search_path')");
    // With max_open at 1 this query meets the client connection the transaction used. A search
    // path set for the session instead of the transaction would still show here.
    ASSERT_TRUE(after) << after.error().msg;
    EXPECT_EQ(after->Text(0, 0).find("tarve_"), std::string::npos) << after->Text(0, 0);
  }
}

TEST_F(RdbTest, RefusesBeforeTheDatabaseIsTouched) {
  // Commas and quotes have a meaning in a search path or a quoted name, so such names must be
  // refused, not escaped into some other schema.
  struct Case {
    std::string name;
    dto::UserGroupNamespace ugn;
    std::string error;  // empty: any refusal
  } cases[] = {
      {"no user", {"", "", "main"}, "ugn is empty"},
      {"a comma in the namespace", {"rdbann", "", "main,public"}, ""},
      {"a quote in the namespace", {"rdbann", "", "main\"; DROP SCHEMA x; --"}, ""},
      {"a quote in the user name", {"rdb'ann", "", "main"}, ""},
      {"no namespace", {"rdbann", "", ""}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool called = false;
    auto st = Exec(app_, c.ugn, [&](db::Handle&) -> Status {
      called = true;
      return Ok();
    });
    ASSERT_FALSE(st);
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().msg, c.error);
    }
    // The refusal has to come before the function runs, not as the result of a statement inside
    // it.
    EXPECT_FALSE(called);
  }
  dto::UserGroupNamespace fine{"rdbann", "", "main"};
  // The namespace is valid here, which leaves the null pool as the reason for the refusal.
  auto st = Exec(nullptr, fine, [](db::Handle&) -> Status { return Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, kErrNoDatabase);
}

TEST_F(RdbTest, ASpaceWithoutItsSchemaIsRefusedAndNothingLandsInPublic) {
  // SetUpTestSuite makes no schema for this user. PostgreSQL accepts a search path that names a
  // missing schema, so without a check of its own Exec would run the function with unqualified
  // names resolving elsewhere.
  dto::UserGroupNamespace ghost{"nobody", "", "main"};
  bool called = false;
  auto st = Exec(app_, ghost, [&](db::Handle& h) -> Status {
    called = true;
    auto n = h.Exec("CREATE TABLE faas_t (id int)");
    return n ? Ok() : Err(n.error());
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "schema \"tarve_nobody_main\" does not exist");
  EXPECT_FALSE(called);
  // to_regclass gives NULL for a missing table where a plain query would fail.
  auto r = admin_->Query("SELECT to_regclass('public.faas_t') IS NULL");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Bool(0, 0));
}

TEST_F(RdbTest, AnErrorACrashAndAFailedStatementRollBack) {
  dto::UserGroupNamespace ugn{"rdbann", "", "main"};
  // The id is the same each time: if a rollback left the row behind, the primary key would make
  // the next insert fail too.
  auto insert = [](db::Handle& h) {
    auto n = h.Exec("INSERT INTO faas_t (id) VALUES (?)", {int64_t{7}});
    return n.has_value();
  };
  auto st = Exec(app_, ugn, [&](db::Handle& h) -> Status {
    if (!insert(h)) return Err("insert failed");
    return Err("the function's own error");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "the function's own error");
  // Rows reads through admin_, outside the function's transaction, so it counts committed rows
  // only.
  EXPECT_EQ(Rows("tarve_rdbann_main"), 0);

  // The exception must reach the caller unchanged, with the transaction already undone.
  EXPECT_THROW((void)Exec(app_, ugn,
                          [&](db::Handle& h) -> Status {
                            if (insert(h)) throw std::runtime_error("crash");
                            return Ok();
                          }),
               std::runtime_error);
  EXPECT_EQ(Rows("tarve_rdbann_main"), 0);

  // A failed statement whose error the function drops: the commit is refused.
  st = Exec(app_, ugn, [&](db::Handle& h) -> Status {
    (void)insert(h);
    (void)h.Exec("INSERT INTO no_such_table VALUES (1)");
    // After a failed statement PostgreSQL holds the transaction as aborted and answers COMMIT with
    // ROLLBACK, without raising an error. Returning Ok here checks that Exec notices that answer.
    return Ok();
  });
  ASSERT_FALSE(st) << "a COMMIT answered with ROLLBACK is no success";
  EXPECT_EQ(Rows("tarve_rdbann_main"), 0);
  // The failed statement reached the SQL log with its text, not its values.
  ASSERT_FALSE(lines_.empty());
  const std::string& line = lines_.back();
  EXPECT_TRUE(line.starts_with("\r\n")) << line;
  // The place logged is the caller's in this file.
  EXPECT_NE(line.find("rdb_test.cc:"), std::string::npos) << line;
  EXPECT_NE(line.find("[rows:-] INSERT INTO no_such_table VALUES (1)"), std::string::npos) << line;

  // The pool is usable afterwards.
  st = Exec(app_, ugn, [&](db::Handle& h) -> Status { return insert(h) ? Ok() : Err("insert failed"); });
  // The pool has one connection, so this would not succeed if one of the three failed transactions
  // still held it.
  ASSERT_TRUE(st) << st.error().msg;
  EXPECT_EQ(Rows("tarve_rdbann_main"), 1);
  // The count covers the whole test: four inserts that worked and the one statement that failed.
  EXPECT_EQ(lines_.size(), 1u) << "successful statements are not logged";
}

}  // namespace
}  // namespace tvl::sdk::rdb
