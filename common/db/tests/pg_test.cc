// Against a real PostgreSQL 15 behind PgBouncer (transaction pooling).
#include <gtest/gtest.h>

#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "common/db/db.h"
#include "common/db/testing/pg_env.h"

namespace tvl::db {
namespace {

// Row type that nearly all the tests here store. WithModel puts three columns (id, created_at,
// updated_at) in front of the ones named below, which is why code is column 4 of the table. The
// unique index on code is what the duplicate test relies on, and the optional Payload maps to a
// nullable column.
struct Item : Model {
  std::string Code;
  std::optional<nlohmann::json> Payload;
  bool Done = false;
  // The table description is a function-local static, so it is built on first use and C++ makes
  // that safe when several threads arrive together, as they do in the concurrent test.
  static const Table<Item>& Def() {
    static const Table<Item> t = Table<Item>("tarve_item")
        .WithModel()
        .Col("code", &Item::Code, Varchar(50).NotNull().Default("''").Unique().Comment("代码").Json("code"))
        .Col("payload", &Item::Payload, Jsonb().Json("payload"))
        .Col("done", &Item::Done, Bool().NotNull().Default("false").Json("done"));
    return t;
  }
};

class PgFixture : public ::testing::Test {
 protected:
  // The first test pays for starting the server and later ones reuse it, but each test opens a
  // pool of its own. Data therefore outlives a test, so tests that create tables each use a
  // different schema name. A failed ASSERT here makes gtest skip the test body, so the bodies can
  // use pg_ and pool_ unchecked.
  void SetUp() override {
    pg_ = testing::SharedPg();
    ASSERT_NE(pg_, nullptr) << testing::SharedPgError();
    PgPool::Options o;
    o.conninfo = pg_->BouncerConninfo();
    o.limits.acquire_timeout = std::chrono::seconds(10);
    auto p = PgPool::Open(o);
    ASSERT_TRUE(p) << p.error().msg;
    pool_ = std::move(*p);
  }
  // Runs outside Tx, so the schema exists before the transaction that names it begins. The name is
  // quoted here because it is joined into the SQL text, where it cannot be a bound value.
  Status Schema(const std::string& s) {
    auto r = pool_->Exec("CREATE SCHEMA IF NOT EXISTS " + QuoteIdent(s));
    if (!r) return Err(r.error());
    return Ok();
  }
  // Not owned: it points to the server shared by the whole process.
  testing::PgServer* pg_ = nullptr;
  std::unique_ptr<PgPool> pool_;
};

TEST_F(PgFixture, MigrateInsertReadInSchemaThroughBouncer) {
  ASSERT_TRUE(Schema("tarve_t1"));
  // The second round meets a table that already exists and must succeed as well.
  for (int round = 0; round < 2; ++round) {
    auto st = pool_->Tx("tarve_t1", [](Handle& h) { return AutoMigrate(h, Item::Def()); });
    ASSERT_TRUE(st) << st.error().msg;
  }
  Item it;
  it.Code = "a";
  it.Payload = nlohmann::json{{"k", "v"}};
  auto st = pool_->Tx("tarve_t1", [&](Handle& h) { return Insert(h, Item::Def(), it); });
  ASSERT_TRUE(st) << st.error().msg;
  // Insert writes the generated id back into the object it was given.
  EXPECT_GT(it.ID, 0u);
  ASSERT_TRUE(pool_->Tx("tarve_t1", [&](Handle& h) -> Status {
    auto rows = Find(h, Item::Def(), "WHERE \"code\" = ?", {"a"});
    EXPECT_TRUE(rows) << rows.error().msg;
    EXPECT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0).Payload->at("k"), "v");
    EXPECT_FALSE(rows->at(0).Done);
    return Ok();
  }));
  // The table lives in the schema, not in public; the search path ended with the tx.
  auto q = pool_->Query("SELECT count(*) FROM \"tarve_t1\".\"tarve_item\"");
  ASSERT_TRUE(q) << q.error().msg;
  EXPECT_EQ(q->Int(0, 0), 1);
  auto path = pool_->Query("SHOW search_path");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->Text(0, 0).find("tarve_t1"), std::string::npos);
  auto comment = pool_->Query(
      "SELECT col_description('\"tarve_t1\".\"tarve_item\"'::regclass, 4)");  // column 4: code
  ASSERT_TRUE(comment) << comment.error().msg;
  EXPECT_EQ(comment->Text(0, 0), "代码");
}

// An older form of the table with a row: the migration adds the missing columns (a
// NOT NULL one included), its comment and its unique index, keeps the row, and a second
// run changes nothing.
TEST_F(PgFixture, AutoMigrateUpgradesAnOlderTable) {
  ASSERT_TRUE(Schema("tarve_up"));
  ASSERT_TRUE(pool_->Tx("tarve_up", [](Handle& h) -> Status {
    // Only the three base columns exist at first, so code, payload and done must all be added
    // while a row is present. PostgreSQL accepts a new NOT NULL column on a filled table only with
    // a default, which Item declares for code and done.
    for (auto sql : {"CREATE TABLE tarve_item (id bigserial PRIMARY KEY, created_at bigint NOT NULL, "
                     "updated_at bigint NOT NULL)",
                     "INSERT INTO tarve_item (created_at, updated_at) VALUES (1, 1)"}) {
      if (auto r = h.Exec(sql); !r) return Err(r.error());
    }
    return Ok();
  }));
  for (int round = 0; round < 2; ++round) {
    auto st = pool_->Tx("tarve_up", [](Handle& h) { return AutoMigrate(h, Item::Def()); });
    ASSERT_TRUE(st) << round << ": " << st.error().msg;
  }
  ASSERT_TRUE(pool_->Tx("tarve_up", [](Handle& h) -> Status {
    auto rows = Find(h, Item::Def());
    EXPECT_TRUE(rows) << rows.error().msg;
    EXPECT_EQ(rows->size(), 1u);
    // The old row takes the declared defaults, '' for code and false for done. Payload has no
    // default and stays NULL, which is read back as an empty optional.
    EXPECT_EQ(rows->at(0).Code, "");
    EXPECT_FALSE(rows->at(0).Done);
    EXPECT_FALSE(rows->at(0).Payload.has_value());
    auto idx = h.Query("SELECT count(*) FROM pg_indexes WHERE schemaname = 'tarve_up' AND indexname = 'idx_tarve_item_code'");
    EXPECT_EQ(idx->Int(0, 0), 1);
    return Ok();
  }));
}

TEST_F(PgFixture, ErrorsRollBackAndAreNeverReportedAsSuccess) {
  ASSERT_TRUE(Schema("tarve_t2"));
  ASSERT_TRUE(pool_->Tx("tarve_t2", [](Handle& h) { return AutoMigrate(h, Item::Def()); }));
  Item a;
  a.Code = "dup";
  ASSERT_TRUE(pool_->Tx("tarve_t2", [&](Handle& h) { return Insert(h, Item::Def(), a); }));
  // A unique violation is recognisable.
  Item b;
  b.Code = "dup";
  // The row with "dup" was committed by an earlier transaction, so this insert fails on the unique
  // index and the error must keep enough detail for IsUniqueViolation.
  auto st = pool_->Tx("tarve_t2", [&](Handle& h) { return Insert(h, Item::Def(), b); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsUniqueViolation(st.error())) << st.error().msg;
  // A callback that swallows a failed statement and returns Ok: the commit is refused.
  st = pool_->Tx("tarve_t2", [&](Handle& h) -> Status {
    Item c;
    c.Code = "lost";
    (void)Insert(h, Item::Def(), c);
    (void)h.Exec("SELECT * FROM no_such_table");
    return Ok();
  });
  EXPECT_FALSE(st);
  auto n = pool_->Query("SELECT count(*) FROM \"tarve_t2\".\"tarve_item\" WHERE code = 'lost'");
  EXPECT_EQ(n->Int(0, 0), 0);
}

TEST_F(PgFixture, SchemaNamesAreQuotedIdentifiers) {
  // A hostile name stays one identifier: nothing else is run.
  std::string evil = "tarve_x\"; DROP SCHEMA public CASCADE; --";
  ASSERT_TRUE(Schema(evil));
  auto st = pool_->Tx(evil, [](Handle& h) { return AutoMigrate(h, Item::Def()); });
  ASSERT_TRUE(st) << st.error().msg;
  auto q = pool_->Query("SELECT count(*) FROM pg_namespace WHERE nspname IN ('public', ?)", {evil});
  ASSERT_TRUE(q);
  // Two rows mean that public survived and that the odd name exists exactly as given.
  EXPECT_EQ(q->Int(0, 0), 2);
  ASSERT_TRUE(pool_->Exec("DROP SCHEMA " + QuoteIdent(evil) + " CASCADE"));
}

TEST_F(PgFixture, ConcurrentTransactionsInSeveralSchemas) {
  std::vector<std::string> schemas = {"tarve_c1", "tarve_c2", "tarve_c3", "tarve_c4"};
  for (auto& s : schemas) ASSERT_TRUE(Schema(s));
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (auto& s : schemas) {
    // The schema name is captured by copy because the loop variable changes while the threads run.
    // The rest is captured by reference, which holds because all threads are joined before the
    // test returns.
    ts.emplace_back([&, s] {
      if (!pool_->Tx(s, [](Handle& h) { return AutoMigrate(h, Item::Def()); })) ++failures;
      for (int i = 0; i < 50; ++i) {
        Item it;
        it.Code = s + "-" + std::to_string(i);
        if (!pool_->Tx(s, [&](Handle& h) { return Insert(h, Item::Def(), it); })) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0);
  for (auto& s : schemas) {
    // In LIKE an underscore matches any one character, but the digit before the dash still tells
    // the four schemas apart, so a row from tarve_c2 would not count for tarve_c1.
    auto n = pool_->Query("SELECT count(*), count(*) FILTER (WHERE code LIKE '" + s + "-%') FROM " + QuoteIdent(s) +
                          ".\"tarve_item\"");
    ASSERT_TRUE(n) << n.error().msg;
    EXPECT_EQ(n->Int(0, 0), 50);
    EXPECT_EQ(n->Int(0, 1), 50);  // every row landed in its own schema
  }
}

TEST_F(PgFixture, PoolRecoversAfterServerIsKilledAndRestarted) {
  // Makes the pool connect while the server is still up, so the kill hits a pool that has already
  // been used.
  ASSERT_TRUE(pool_->Query("SELECT 1"));
  ASSERT_TRUE(pg_->KillPostgres());
  auto down = pool_->Tx("", [](Handle& h) -> Status {
    auto r = h.Query("SELECT 1");
    if (!r) return Err(r.error());
    return Ok();
  });
  EXPECT_FALSE(down);
  // Restarts in the same folder and on the same ports. The pool keeps the conninfo it got in
  // SetUp, so it can only recover if the server comes back at the same place. Later tests need
  // this server too.
  ASSERT_TRUE(pg_->Start());
  // Starts as an error so that the loop runs at least once. Up to 50 tries with 200 ms between
  // them allow about 10 s of waiting, plus the time of the tries themselves.
  Status up = Err("not tried");
  for (int i = 0; i < 50 && !up; ++i) {
    up = pool_->Tx("", [](Handle& h) -> Status {
      auto r = h.Query("SELECT 1");
      if (!r) return Err(r.error());
      return Ok();
    });
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(up) << (up ? "" : up.error().msg);
}

TEST_F(PgFixture, SlowStatementsAreLoggedWithoutTheirValues) {
  // Keeps the last 16 log lines in memory, where the test can read them.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto old = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("slow", sink));
  PgPool::Options o;
  o.conninfo = pg_->BouncerConninfo();
  // The 100 ms sleep lies above this limit and the plain SELECT 1 should stay below it, so exactly
  // one line is expected.
  o.slow_threshold = std::chrono::milliseconds(50);
  auto p = PgPool::Open(o);
  ASSERT_TRUE(p);
  // The value is passed as a parameter and is not part of the statement text, so the text can be
  // logged without it.
  ASSERT_TRUE((*p)->Query("SELECT pg_sleep(0.1), ?::text", {"secret-value"}));
  ASSERT_TRUE((*p)->Query("SELECT 1"));
  auto lines = sink->last_formatted();
  spdlog::set_default_logger(old);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("SLOW SQL"), std::string::npos);
  EXPECT_NE(lines[0].find("pg_sleep"), std::string::npos);
  EXPECT_EQ(lines[0].find("secret-value"), std::string::npos);
}

TEST_F(PgFixture, ClosedPoolAnswersNotInit) {
  pool_->Close();
  auto st = pool_->Tx("tarve_system", [](Handle&) { return Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "RDB: pool not init");
}

}  // namespace
}  // namespace tvl::db
