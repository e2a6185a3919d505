/*
 * Runs the table helpers and the SQLite pool against real database files. The fixture gives each
 * of its tests a fresh folder, and tests open one or more pools on the same path to play writers
 * and readers. Work goes through Tx, whose callback result decides between commit and rollback,
 * and the tables must be created or migrated before rows are used. Two tests at the end need no
 * fixture, as they check the URI building and a failing open.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/db/db.h"

namespace tvl::db {
namespace {

namespace fs = std::filesystem;

// Current form of the table. Admin is NOT NULL with default 0, so it can be added to a table that
// already has rows.
struct Note : Model {
  std::string Key;
  std::string Body;
  bool Admin = false;
  static const Table<Note>& Def() {
    static const Table<Note> t = Table<Note>("tarve_note")
        .WithModel()
        .Col("k", &Note::Key, Varchar(30).NotNull().Index().Json("key"))
        .Col("body", &Note::Body, Text().Json("body"))
        .Col("admin", &Note::Admin, Sqlite("tinyint(1)").NotNull().Default("0").Json("admin"));
    return t;
  }
};

// The first version of the same table: one column less, no index.
struct NoteV1 : Model {
  std::string Key;
  static const Table<NoteV1>& Def() {
    static const Table<NoteV1> t =
        Table<NoteV1>("tarve_note").WithModel().Col("k", &NoteV1::Key, Varchar(30).NotNull().Json("key"));
    return t;
  }
};

class SqliteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tvl-sqlite-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/system.db";
  }
  // The pools are local variables of the test bodies, so they are destroyed before the folder is
  // removed.
  void TearDown() override { fs::remove_all(dir_); }
  // Opens another pool on the test's file. On failure it records a test failure and returns null.
  // The idle cap equals the open cap, so returned connections are not closed for exceeding it.
  std::unique_ptr<SqlitePool> Open(bool ro, int max_open = 1, int busy_timeout_ms = 5000) {
    SqlitePool::Options o;
    o.path = path_;
    o.busy_timeout_ms = busy_timeout_ms;
    o.read_only = ro;
    o.limits.max_open = max_open;
    o.limits.max_idle = max_open;
    auto p = SqlitePool::Open(o);
    EXPECT_TRUE(p) << (p ? "" : p.error().msg);
    return p ? std::move(*p) : nullptr;
  }
  std::string dir_, path_;
};

TEST_F(SqliteFixture, AutoMigrateAddsColumnsAndIndexesKeepsRowsAndIsIdempotent) {
  auto w = Open(false);
  ASSERT_TRUE(w->Tx([](Handle& h) -> Status {
    if (auto st = AutoMigrate(h, NoteV1::Def()); !st) return st;
    NoteV1 n;
    n.Key = "a";
    return Insert(h, NoteV1::Def(), n);
  }));
  // The first round upgrades the old table, the second must find nothing left to do.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(w->Tx([](Handle& h) { return AutoMigrate(h, Note::Def()); })) << round;
  }
  ASSERT_TRUE(w->Tx([](Handle& h) -> Status {
    auto rows = Find(h, Note::Def());
    EXPECT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0).Key, "a");
    // The row was written before this column existed, so false comes from the default.
    EXPECT_FALSE(rows->at(0).Admin);
    auto idx = h.Query("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='tarve_note'");
    // Exactly one index: the primary key adds none to the list, and the second round made no
    // duplicate.
    EXPECT_EQ(idx->Size(), 1);
    EXPECT_EQ(idx->Text(0, 0), "idx_tarve_note_k");
    return Ok();
  }));
}

TEST_F(SqliteFixture, CrudRoundTripSetsIdsAndTimes) {
  auto w = Open(false);
  Note n;
  n.Key = "k1";
  n.Body = "body";
  n.Admin = true;
  ASSERT_TRUE(w->Tx([&](Handle& h) -> Status {
    if (auto st = AutoMigrate(h, Note::Def()); !st) return st;
    return Insert(h, Note::Def(), n);
  }));
  // The first row of a new table gets id 1, written back into n through the reference capture.
  EXPECT_EQ(n.ID, 1u);
  EXPECT_GT(n.CreatedAt, 0);
  int64_t created = n.CreatedAt;
  n.Body = "changed";
  ASSERT_TRUE(w->Tx([&](Handle& h) -> Status {
    // Save returns the number of changed rows. Here and below, value_or(-1) turns an error into a
    // number that cannot match, so a failed call fails the check without reading a missing value.
    auto changed = Save(h, Note::Def(), n);
    EXPECT_EQ(changed.value_or(-1), 1);
    auto got = First(h, Note::Def(), "WHERE \"id\" = ?", {static_cast<int64_t>(n.ID)});
    // There are two layers to check: the outer result tells whether the query worked, the inner
    // optional whether a row was found.
    EXPECT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->Body, "changed");
    EXPECT_EQ((*got)->CreatedAt, created);
    EXPECT_TRUE((*got)->Admin);
    auto none = First(h, Note::Def(), "WHERE \"k\" = ?", {"nope"});
    // Finding no row is a success with an empty optional, not an error.
    EXPECT_TRUE(none && !none->has_value());
    EXPECT_EQ(Count(h, Note::Def()).value_or(-1), 1);
    EXPECT_EQ(Delete(h, Note::Def(), "WHERE \"k\" = ?", {"k1"}).value_or(-1), 1);
    return Ok();
  }));
}

TEST_F(SqliteFixture, FailingCallbackRollsBackAndExceptionTravels) {
  auto w = Open(false);
  ASSERT_TRUE(w->Tx([](Handle& h) { return AutoMigrate(h, Note::Def()); }));
  // The insert itself succeeds, so the row can only disappear through the rollback, and the
  // callback's own error must come back unchanged.
  auto st = w->Tx([](Handle& h) -> Status {
    Note n;
    n.Key = "x";
    if (auto s = Insert(h, Note::Def(), n); !s) return s;
    return Err("boom");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "boom");
  // An exception must undo the insert too and then reach the caller as the same type.
  EXPECT_THROW(w->Tx([](Handle& h) -> Status {
    Note n;
    n.Key = "y";
    (void)Insert(h, Note::Def(), n);
    throw std::runtime_error("crash");
  }),
               std::runtime_error);
  // A count of 0 covers both failures above. The pool has a single connection, so this also shows
  // that it was given back after the exception.
  ASSERT_TRUE(w->Tx([](Handle& h) -> Status {
    EXPECT_EQ(Count(h, Note::Def()).value_or(-1), 0);
    return Ok();
  }));
}

TEST_F(SqliteFixture, ReadPoolRefusesWritesAndSeesCommittedRows) {
  auto w = Open(false);
  ASSERT_TRUE(w->Tx([](Handle& h) -> Status {
    if (auto st = AutoMigrate(h, Note::Def()); !st) return st;
    Note n;
    n.Key = "r";
    return Insert(h, Note::Def(), n);
  }));
  // Opened after the writer has committed, because a read-only connection cannot create the file
  // or the table.
  auto r = Open(true, 5);
  auto st = r->Tx([](Handle& h) -> Status {
    Note n;
    n.Key = "w";
    return Insert(h, Note::Def(), n);
  });
  ASSERT_FALSE(st);
  // The word comes from SQLite's own message for a write on a read-only database.
  EXPECT_NE(st.error().msg.find("readonly"), std::string::npos) << st.error().msg;
  ASSERT_TRUE(r->Tx([](Handle& h) -> Status {
    EXPECT_EQ(Count(h, Note::Def()).value_or(-1), 1);
    return Ok();
  }));
}

TEST_F(SqliteFixture, ClosedPoolIsUnavailable) {
  auto w = Open(false);
  w->Close();
  bool called = false;
  auto st = w->Tx([&](Handle&) {
    called = true;
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "sqlite db is unavailable");
  // The callback must not run at all when no connection can be had.
  EXPECT_FALSE(called);
}

// Two processes' worth of writers on one file: separate write pools (as two programs
// would have) never lose an increment, thanks to BEGIN IMMEDIATE and the busy timeout.
TEST_F(SqliteFixture, ConcurrentWritersOnOneFileLoseNothing) {
  // SQLite's busy wait is not fair: on a loaded machine one writer can wait longer than
  // the default 5 s behind the other pool's stream of commits. What is tested is that
  // no increment is lost, so the writers may wait as long as they need.
  constexpr int kPatient = 120000;
  auto a = Open(false, 1, kPatient);
  ASSERT_TRUE(a->Tx([](Handle& h) -> Status {
    if (auto r = h.Exec("CREATE TABLE counter (n integer)"); !r) return Err(r.error());
    if (auto r = h.Exec("INSERT INTO counter VALUES (0)"); !r) return Err(r.error());
    return Ok();
  }));
  auto b = Open(false, 1, kPatient);
  std::atomic<int> failures{0};
  // Reads and then writes in one transaction. If two writers could both read 5, both would store 6
  // and one step would be lost, so the write lock has to be held before the read.
  auto work = [&](SqlitePool* p) {
    for (int i = 0; i < 200; ++i) {
      auto st = p->Tx([](Handle& h) -> Status {
        auto rows = h.Query("SELECT n FROM counter");
        if (!rows) return Err(rows.error());
        int64_t n = rows->Int(0, 0);
        if (auto r = h.Exec("UPDATE counter SET n = ?", {n + 1}); !r) return Err(r.error());
        return Ok();
      });
      if (!st) ++failures;
    }
  };
  std::vector<std::thread> ts;
  // Odd threads use pool a and even ones pool b, so two threads compete for each pool's single
  // connection while the two pools compete for the file.
  for (int i = 0; i < 4; ++i) ts.emplace_back(work, i % 2 ? a.get() : b.get());
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0);
  ASSERT_TRUE(a->Tx([](Handle& h) -> Status {
    // 4 threads times 200 steps gives 800.
    EXPECT_EQ(h.Query("SELECT n FROM counter")->Int(0, 0), 800);
    return Ok();
  }));
}

// Statements are cached per connection; a cached one must see a later schema change.
TEST_F(SqliteFixture, CachedStatementsFollowSchemaChanges) {
  auto w = Open(false);
  ASSERT_TRUE(w->Tx([](Handle& h) -> Status {
    (void)h.Exec("CREATE TABLE t (a integer)");
    (void)h.Exec("INSERT INTO t VALUES (1)");
    // Runs the text once with one column, so that the same text after the ALTER meets a statement
    // prepared for the old table.
    EXPECT_EQ(h.Query("SELECT * FROM t")->Columns(), 1);
    (void)h.Exec("ALTER TABLE t ADD COLUMN b text DEFAULT 'x'");
    auto rows = h.Query("SELECT * FROM t");
    EXPECT_EQ(rows->Columns(), 2);
    EXPECT_EQ(rows->Text(0, 1), "x");
    // The same text with other values, many times: bindings never leak between runs.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(h.Query("SELECT ? + 1", {int64_t{i}})->Int(0, 0), i + 1);
    // A null must be bound as NULL, not left as the number from the loop before it.
    EXPECT_TRUE(h.Query("SELECT ?", {nullptr})->IsNull(0, 0));
    return Ok();
  }));
  // A bad statement is an error and does not poison the cache.
  ASSERT_FALSE(w->Tx([](Handle& h) -> Status {
    auto r = h.Query("SELEC nothing");
    if (!r) return Err(r.error());
    return Ok();
  }));
}

TEST(SqliteUri, EscapesReservedCharacters) {
  // Unescaped, ? would start the query part and # the fragment, and % would start an escape. They
  // become %3F, %23 and %25, while the slashes stay as path separators.
  EXPECT_EQ(SqliteUri("/a/b?c#d%e.db", "mode=ro"), "file:/a/b%3Fc%23d%25e.db?mode=ro");
}

TEST(SqliteOpen, UnopenableFileFailsAtOpen) {
  SqlitePool::Options o;
  // SQLite can create a missing file but not a missing folder, so the error must appear at Open
  // and not at the first query.
  o.path = "/nonexistent-dir/x.db";
  EXPECT_FALSE(SqlitePool::Open(o));
}

}  // namespace
}  // namespace tvl::db
