// The core's pool and migrations against a real PostgreSQL behind PgBouncer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/db/crud.h"
#include "common/db/testing/pg_env.h"
#include "core/internal/log/log.h"
#include "core/internal/model/model.h"
#include "core/internal/model/sysmodel/sysmodel.h"
#include "core/internal/rdb/rdb.h"

namespace tvl::core::rdb {
namespace {

// Runs the connection-pool handler, its per-space migrations and its statement log against a live
// PostgreSQL reached through PgBouncer. One server and one admin pool serve the whole suite, while
// each fixture test gets a new handler that refuses work until Init. Work enters through Exec or
// ExecSys, and most results are then counted from outside through the admin pool, with
// schema-qualified names. Schemas and rows outlive a test, so a test that counts rows needs a
// schema or key that no other test writes. The sink appends log output to a string the test owns.
class StringSink : public log::LineSink {
 public:
  // Both pointers are borrowed: the string and the mutex must outlive the sink, so it has to be
  // taken out of the logger before they go out of scope.
  explicit StringSink(std::string* out, std::mutex* mu) : out_(out), mu_(mu) {}
  void Write(std::string_view e) override {
    std::lock_guard lk(*mu_);
    out_->append(e);
  }

 private:
  std::string* out_;
  std::mutex* mu_;
};

class RdbFixture : public ::testing::Test {
 protected:
  // Runs once before the first test. A failure here only leaves the static pointers null; SetUp
  // then fails each test on them.
  static void SetUpTestSuite() {
    pg_ = db::testing::SharedPg();
    if (!pg_) return;
    auto p = db::PgPool::Open({.conninfo = pg_->BouncerConninfo()});
    if (!p) return;
    // Released into a raw static pointer, so no destructor closes the pool while the process
    // exits.
    admin_ = std::move(*p).release();
    // The u5, space_0a1 and space_0ff schemas are left out on purpose: tests below need them
    // missing at the start. IF NOT EXISTS lets the loop run on a server that already has the
    // others.
    for (const char* s : {"tarve_system", "tarve_u1_main", "tarve_u1_private", "tarve_u2_private", "tarve_group_common",
                          "tarve_u3_main", "tarve_u4_main"})
      (void)admin_->Exec(fmt::format("CREATE SCHEMA IF NOT EXISTS \"{}\"", s));
  }
  // A fatal assertion here makes gtest skip the test body, so tests may use both statics
  // unchecked. The handler is built but not given Init, because each test picks its own spaces.
  void SetUp() override {
    ASSERT_NE(pg_, nullptr) << db::testing::SharedPgError();
    ASSERT_NE(admin_, nullptr);
    Settings s;
    s.conninfo = pg_->BouncerConninfo();
    h_ = std::make_unique<PostgresqlHandler>(s);
  }
  // Reads the first column of the first row. A failed query records a test failure and gives -1,
  // which no count(*) can equal, so the caller's comparison fails too.
  int64_t Count(const std::string& sql) {
    auto r = admin_->Query(sql);
    EXPECT_TRUE(r) << (r ? "" : r.error().msg);
    return r ? r->Int(0, 0) : -1;
  }
  static inline db::testing::PgServer* pg_ = nullptr;
  static inline db::PgPool* admin_ = nullptr;
  std::unique_ptr<PostgresqlHandler> h_;
};

// The schema is "tarve_", then the group name or, when that is empty, the user name, then "_" and
// the namespace. So u1 in group fam with space_0a1 gives tarve_fam_space_0a1, without u1.
TEST(SchemaOf, NamesAndRefusals) {
  const std::vector<std::pair<UGN, std::string>> ok = {
      {{"u1", "", "main"}, "tarve_u1_main"},
      {{"u2", "", "private"}, "tarve_u2_private"},
      {{"group", "group", "common"}, "tarve_group_common"},
      {{"u1", "fam", "space_0a1"}, "tarve_fam_space_0a1"},
  };
  for (const auto& [ugn, want] : ok) {
    auto s = SchemaOf(ugn);
    ASSERT_TRUE(s) << want << ": " << s.error().msg;
    EXPECT_EQ(*s, want);
  }
  // Each entry spoils one part: empty, upper case, or a character outside a plain name. The name
  // ends up inside SQL text, where a quote such as the one in a"b would end the quoted identifier.
  const std::vector<UGN> bad = {{"", "", "main"},     {"a,b", "", "main"},  {"a..b", "", "main"}, {"Alice", "", "main"},
                                {"u1", "Fam", "main"}, {"u1", "", "Main"},   {"u1", "", ""},       {"u1", "", "main;"},
                                {"u1", "a\"b", "main"}, {"u1", "", "../x"}};
  for (const auto& u : bad) EXPECT_FALSE(SchemaOf(u)) << u.Username << "|" << u.GroupName << "|" << u.Namespace;
}

TEST_F(RdbFixture, CallsBeforeInitAndRefusalsRunNothing) {
  // Counts runs of the callback over the whole test; it must still be 0 at the end, so a refusal
  // has to come before the callback and not after it.
  int ran = 0;
  auto fn = [&](db::Handle&) -> Status {
    ++ran;
    return Ok();
  };
  auto st = h_->ExecSys(fn);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "数据库连接池未初始化");
  EXPECT_FALSE(h_->Exec({"u1", "", "main"}, fn));
  h_->Init({}, false, false);
  ASSERT_NE(h_->GetDB(), nullptr);
  // The first entry has a group that could name a schema, yet is refused for its empty user name.
  // An empty message means only the refusal is checked, not its text.
  const std::vector<std::pair<UGN, std::string>> refused = {
      {{"", "fam", "main"}, "ugn is empty"},
      {{"a,b", "", "main"}, ""},
      {{"a..b", "", "main"}, ""},
      {{"Alice", "", "main"}, ""},
  };
  for (const auto& [ugn, msg] : refused) {
    auto r = h_->Exec(ugn, fn);
    ASSERT_FALSE(r) << ugn.Username;
    if (!msg.empty()) {
      EXPECT_EQ(r.error().msg, msg);
    }
  }
  EXPECT_EQ(ran, 0);
}

TEST_F(RdbFixture, SearchPathEndsWithTheTransaction) {
  Settings s;
  s.conninfo = pg_->BouncerConninfo();
  // With a single connection allowed, the later SHOW has to use the one Exec had, so a search_path
  // left behind would be seen.
  s.max_open = 1;
  s.max_idle = 1;
  PostgresqlHandler one(s);
  one.Init({}, false, false);
  std::string inside;
  ASSERT_TRUE(one.Exec({"u1", "", "main"}, [&](db::Handle& h) -> Status {
    auto r = h.Query("SHOW search_path");
    if (!r) return Err(r.error());
    inside = r->Text(0, 0);
    return Ok();
  }));
  EXPECT_EQ(inside, "tarve_u1_main, public");
  // The next client of the same connection sees the server's default again.
  auto after = one.GetDB()->Query("SHOW search_path");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Text(0, 0), "\"$user\", public");
  // SwitchSchema rebinds the rest of one transaction.
  std::string switched;
  // Starts in the system space, so the u2 path read below can only come from SwitchSchema.
  ASSERT_TRUE(one.ExecSys([&](db::Handle& h) -> Status {
    if (auto st = one.SwitchSchema(h, {"u2", "", "private"}); !st) return st;
    auto r = h.Query("SHOW search_path");
    if (!r) return Err(r.error());
    switched = r->Text(0, 0);
    return Ok();
  }));
  EXPECT_EQ(switched, "tarve_u2_private, public");
}

TEST_F(RdbFixture, SpacesInitialisedOnceAndAFailingOneAtItsNextUse) {
  // All but u5 have a schema by now; u5 is the one whose migration has to fail without stopping
  // the others.
  const std::vector<UGN> spaces = {{"u1", "", "main"},        {"u1", "", "private"}, {"u2", "", "private"},
                                   {"group", "group", "common"}, {"u3", "", "main"},    {"u5", "", "main"}};
  h_->Init(spaces, true, true);
  for (const char* schema : {"tarve_u1_main", "tarve_u1_private", "tarve_u2_private", "tarve_group_common", "tarve_u3_main"}) {
    // The history table migrations_core does not match the pattern, so the 8 counts the core's own
    // tables alone.
    EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM information_schema.tables WHERE table_schema = '{}' AND "
                                "table_name LIKE 'tarve_%'",
                                schema)),
              8)
        << schema;
    EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM \"{}\".migrations_core WHERE id = 'SCHEMA_INIT'", schema)), 1);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'tarve_system' AND table_name IN "
                  "('tarve_app_cron_schedule_event','tarve_app_schedule_event','tarve_kv','tarve_download_task')"),
            4);
  // tarve_u5_main did not exist: its migration failed and waits.
  EXPECT_TRUE(h_->PendingSpaces().contains("tarve_u5_main"));

  // A row written now survives a second initialisation, with or without clean.
  UGN u1{"u1", "", "main"};
  ASSERT_TRUE(h_->Exec(u1, [](db::Handle& h) {
    model::KV kv;
    kv.AppCode = "notes";
    kv.Type = "cfg";
    kv.Key = "k";
    kv.Value = "1";
    return model::UpsertKV(h, kv);
  }));
  h_->GetMigrator(false)->MigrateUserSchema({u1});
  h_->GetMigrator(true)->MigrateUserSchema({u1});
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_u1_main.tarve_kv"), 1);

  // With clean, a space met for the first time (restored without its history) keeps
  // the rows of its core tables; an empty stale table is made again, the missing ones
  // are created.
  ASSERT_TRUE(admin_->Exec("CREATE TABLE tarve_u4_main.tarve_kv (id bigserial primary key, v text)"));
  ASSERT_TRUE(admin_->Exec("INSERT INTO tarve_u4_main.tarve_kv (v) VALUES ('old')"));
  // Left without rows, unlike tarve_kv above: that difference decides which of the two tables is
  // replaced.
  ASSERT_TRUE(admin_->Exec("CREATE TABLE tarve_u4_main.tarve_share_code (id bigserial primary key, stale text)"));
  h_->GetMigrator(true)->MigrateUserSchema({{"u4", "", "main"}});
  EXPECT_TRUE(h_->ReadySpaces().contains("tarve_u4_main"));
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_u4_main.tarve_kv WHERE v = 'old'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM information_schema.columns WHERE table_schema = 'tarve_u4_main' AND "
                  "table_name = 'tarve_kv' AND column_name = 'app_code'"),
            1)
      << "the kept table gets the columns it lacks";
  // Adding the missing columns would have left "stale" in place, so a count of 0 shows that the
  // table was dropped and created anew.
  EXPECT_EQ(Count("SELECT count(*) FROM information_schema.columns WHERE table_schema = 'tarve_u4_main' AND "
                  "table_name = 'tarve_share_code' AND column_name = 'stale'"),
            0)
      << "the empty stale table is made again";
  EXPECT_EQ(Count("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'tarve_u4_main' AND "
                  "table_name LIKE 'tarve_%'"),
            8);

  // Once the schema exists, the next use migrates it first.
  ASSERT_TRUE(admin_->Exec("CREATE SCHEMA tarve_u5_main"));
  // The INSERT names no schema and works only if the migration has already made the table and
  // search_path points at u5.
  auto st = h_->Exec({"u5", "", "main"}, [](db::Handle& h) -> Status {
    auto r = h.Exec("INSERT INTO tarve_share_code (code) VALUES (?)", {std::string("abc")});
    if (!r) return Err(r.error());
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().msg;
  EXPECT_FALSE(h_->PendingSpaces().contains("tarve_u5_main"));
  // The INSERT gave no id, so a positive one comes from the column's default.
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_u5_main.tarve_share_code WHERE id > 0"), 1);
}

// A group space the start did not know (made later, or not listed to the core) gets
// the core's tables at its first use; many first uses at once initialise it once.
TEST_F(RdbFixture, SpaceNotGivenAtStartGetsItsTablesAtFirstUse) {
  h_->Init({{"u1", "", "main"}}, true, true);
  const UGN fam{"u1", "fam", "space_0a1"};
  ASSERT_TRUE(admin_->Exec("CREATE SCHEMA IF NOT EXISTS tarve_fam_space_0a1"));
  EXPECT_FALSE(h_->ReadySpaces().contains("tarve_fam_space_0a1"));
  std::atomic<int> failed{0};
  {
    // The inner scope joins all eight threads when the vector is destroyed, so the checks after it
    // see finished work.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 8; ++t)
      ts.emplace_back([&, t] {
        auto st = h_->Exec(fam, [&](db::Handle& h) {
          model::KV kv;
          kv.AppCode = "notes";
          kv.Type = "cfg";
          // A key for each thread, k0 to k7, so the 8 rows expected below show that no first use
          // lost its write.
          kv.Key = "k" + std::to_string(t);
          kv.Value = "v";
          return model::UpsertKV(h, kv);
        });
        if (!st) {
          ++failed;
          ADD_FAILURE() << st.error().msg;
        }
      });
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(h_->ReadySpaces().contains("tarve_fam_space_0a1"));
  EXPECT_EQ(Count("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'tarve_fam_space_0a1' AND "
                  "table_name LIKE 'tarve_%'"),
            8);
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_fam_space_0a1.migrations_core WHERE id = 'SCHEMA_INIT'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_fam_space_0a1.tarve_kv"), 8);
  // A space whose schema does not exist is an error at each use, and is tried again.
  const UGN gone{"u1", "fam", "space_0ff"};
  // The callback itself succeeds, so the error can only come from the missing schema. The second
  // turn shows that the first failure did not mark the space as ready.
  for (int i = 0; i < 2; ++i) {
    auto st = h_->Exec(gone, [](db::Handle&) { return Ok(); });
    EXPECT_FALSE(st);
    EXPECT_TRUE(h_->PendingSpaces().contains("tarve_fam_space_0ff"));
  }
}

TEST_F(RdbFixture, ConcurrentFirstWritesOfOneKeyGiveOneRow) {
  h_->Init({{"u3", "", "main"}}, true, true);
  // Each round takes a new key, so the race to insert a row that does not exist yet is run three
  // times.
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> failed{0};
    std::string key = "key-" + std::to_string(round);
    {
      std::vector<std::jthread> ts;
      for (int t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
          auto st = h_->Exec({"u3", "", "main"}, [&](db::Handle& h) {
            model::KV kv;
            kv.AppCode = "notes";
            kv.Type = "cfg";
            kv.Key = key;
            // The threads write different values; which one stays is left open, only that one row
            // remains and no call fails.
            kv.Value = std::to_string(t);
            return model::UpsertKV(h, kv);
          });
          if (!st) ++failed;
        });
    }
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM tarve_u3_main.tarve_kv WHERE k = '" + key + "'"), 1);
  }
  // The system table behaves the same.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(h_->ExecSys([](db::Handle& h) {
      model::KV kv;
      kv.AppCode = "a";
      kv.Type = "t";
      kv.Key = "k";
      return model::UpsertKV(h, kv);
    }));
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_system.tarve_kv WHERE app_code = 'a'"), 1);
}

TEST_F(RdbFixture, FailedStatementIsLoggedWithoutItsValues) {
  std::string out;
  std::mutex mu;
  auto old = log::Core().SetSink(std::make_unique<StringSink>(&out, &mu));
  h_->Init({}, false, false);
  // The expected log position is counted back five lines from the __LINE__ below to this call, so
  // a line added or removed between the two breaks the test.
  auto st = h_->ExecSys([](db::Handle& h) -> Status {
    auto r = h.Query("SELECT secret FROM no_such_table WHERE pw = ?", {std::string("hunter2-secret")});
    if (!r) return Err(r.error());
    return Ok();
  });
  int line = __LINE__ - 5;
  // Put back before the first assertion: an early return would otherwise leave the logger writing
  // to a string and a mutex that are gone.
  log::Core().SetSink(std::move(old));
  ASSERT_FALSE(st);
  std::lock_guard lk(mu);
  EXPECT_EQ(out.find("hunter2-secret"), std::string::npos) << out;
  EXPECT_TRUE(out.starts_with(fmt::format("-\x1b[31m [ERRO] \x1b[0mrdb_test.cc:{} ", line))) << out;
  // The statement is logged as sent, with the ? placeholder turned into $1 and no value beside it.
  EXPECT_NE(out.find("ms] [rows:-] SELECT secret FROM no_such_table WHERE pw = $1 [rdb_test.cc:"), std::string::npos)
      << out;
  // Counts line ends over the whole capture, so a second entry for the same failure would show up
  // here.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

TEST_F(RdbFixture, TablesAsDefined) {
  h_->Init({{"u1", "", "main"}}, true, true);
  // The key-value index is unique over the triple in this order.
  auto idx = admin_->Query(
      "SELECT indexdef FROM pg_indexes WHERE schemaname = 'tarve_u1_main' AND indexname = 'idx_tarve_kv_kv'");
  ASSERT_TRUE(idx && idx->Size() == 1);
  EXPECT_NE(idx->Text(0, 0).find("UNIQUE INDEX"), std::string::npos);
  // Column order matters: an index on the same three columns in another order would serve
  // different prefix lookups.
  EXPECT_NE(idx->Text(0, 0).find("(app_code, key_type, k)"), std::string::npos) << idx->Text(0, 0);
  auto ts = admin_->Query(
      "SELECT indexdef FROM pg_indexes WHERE schemaname = 'tarve_system' AND indexname = "
      "'idx_tarve_app_schedule_event_time_status'");
  ASSERT_TRUE(ts && ts->Size() == 1);
  EXPECT_NE(ts->Text(0, 0).find("(remind_time, remind_status)"), std::string::npos);
  // A share without id gets the sequence's next value.
  ASSERT_TRUE(h_->Exec({"u1", "", "main"}, [](db::Handle& h) -> Status {
    model::ShareCode a, b;
    a.Code = "c1";
    b.Code = "c2";
    if (auto st = db::Insert(h, model::ShareCode::Def(), a); !st) return st;
    if (auto st = db::Insert(h, model::ShareCode::Def(), b); !st) return st;
    // Insert has to write the drawn id back into the object for this to hold. Consecutive ids also
    // need that nobody else inserts into this table in between.
    return b.Id == a.Id + 1 && a.Id > 0 ? Ok() : Err("ids " + std::to_string(a.Id) + " " + std::to_string(b.Id));
  }));
  // The JSON forms: no enable key, empty owner columns left out.
  model::MessageSession ms;
  ms.Username = "u1";
  // Set to true so that the missing key below cannot be put down to a false value being left out.
  ms.Enable = true;
  auto j = ms.ToJson();
  EXPECT_FALSE(j.contains("enable"));
  EXPECT_EQ(j["username"], "u1");
  EXPECT_FALSE(j.contains("groupname"));
  EXPECT_FALSE(j.contains("namespace"));
  EXPECT_TRUE(j.contains("latestMsgEntity"));
}

}  // namespace
}  // namespace tvl::core::rdb
