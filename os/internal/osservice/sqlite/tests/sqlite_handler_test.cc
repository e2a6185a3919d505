/*
 * Tests the SQLite handler on real files under a temporary root. Start builds a handler and runs
 * Init, and calling it again in one test plays the part of a service restart on the files left
 * behind. The tests cover the created tables and file modes, migration of an older file, commit
 * and rollback, how writers queue, and the errors after Destroy or DropDatabase.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "common/db/db.h"
#include "os/internal/osservice/sqlite/sqlite_handler.h"
#include "os/internal/pkg/localmodel/sqlitemodel.h"
#include "common/sutils/root.h"

namespace tvl::osservice {
namespace {

namespace fs = std::filesystem;

// Owns the root directory and the handler. Tests that need files from an earlier run write them
// before calling Start.
class SqliteHandlerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the array must be writable.
    char tmpl[] = "/tmp/tvl-sqlh-XXXXXX";
    root_ = mkdtemp(tmpl);
    // Sqlite3Handler::Dir() follows this root, so it must be set before a test asks for the
    // folder.
    scoped_root_.emplace(root_);
  }
  void TearDown() override {
    // Closes the databases before their files are deleted; h_ is null if the test never called
    // Start.
    if (h_) (void)h_->Destroy();
    fs::remove_all(root_);
  }
  void Start() {
    h_ = std::make_unique<Sqlite3Handler>();
    auto st = h_->Init();
    ASSERT_TRUE(st) << st.error().msg;
  }
  // Lists the tables in order of creation, so the expected lists must have the order in which Init
  // migrates them. The name filter leaves out SQLite's own tables, such as sqlite_sequence.
  std::vector<std::string> Tables(std::string_view type) {
    std::vector<std::string> out;
    EXPECT_TRUE(h_->ExecRead(type, [&](db::Handle& h) -> Status {
      auto rows = h.Query("SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'tarve_%' ORDER BY rowid");
      if (!rows) return Err(rows.error());
      for (int r = 0; r < rows->Size(); ++r) out.push_back(rows->Text(r, 0));
      return Ok();
    }));
    return out;
  }
  std::string root_;
  std::optional<::tvl::sutils::ScopedRoot> scoped_root_;
  // Declared last and so destroyed first, while the root is still in place.
  std::unique_ptr<Sqlite3Handler> h_;
};

// Nine tables in system.db and one in each of the other two files make the eleven.
TEST_F(SqliteHandlerFixture, FirstStartCreatesFolderFilesAndElevenTables) {
  Start();
  struct stat st{};
  ASSERT_EQ(stat(Sqlite3Handler::Dir().c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  for (auto f : {"system.db", "notify.db", "docker.db"}) EXPECT_TRUE(fs::exists(Sqlite3Handler::Dir() + "/" + f)) << f;
  EXPECT_EQ(Tables(kDBSystem), (std::vector<std::string>{"tarve_user", "tarve_login_device", "tarve_login_history",
                                                         "tarve_user_space_config", "tarve_user_group_perm",
                                                         "tarve_settings", "tarve_openvpn_user_session",
                                                         "tarve_iptables", "tarve_resource_permission"}));
  EXPECT_EQ(Tables(kDBNotify), std::vector<std::string>{"tarve_notify"});
  EXPECT_EQ(Tables(kDBDocker), std::vector<std::string>{"tarve_docker_compose"});
}

// The files hold password, PIN and token hashes: only their owner may read them, the
// journal and WAL files too, also where an earlier version made them readable to all.
TEST_F(SqliteHandlerFixture, DatabaseFilesAreTheOwnersOnly) {
  // Compares twelve bits, so a set-user-ID, set-group-ID or sticky bit would fail the check as
  // well.
  auto mode = [](const std::string& path) {
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  const std::string dir = Sqlite3Handler::Dir();
  Start();
  // A write, so that the write-ahead log is there too.
  auto wrote = h_->ExecWrite(kDBSystem, [](db::Handle& h) -> Status {
    auto r = h.Exec("CREATE TABLE wal_probe (x integer)");
    if (!r) return Err(r.error());
    return Ok();
  });
  ASSERT_TRUE(wrote) << wrote.error().msg;
  for (auto f : {"system.db", "notify.db", "docker.db"}) EXPECT_EQ(mode(dir + "/" + f), 0600u) << f;
  // Looks at whatever files are in the folder, so side files are checked without assuming which
  // ones SQLite has made.
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(mode(e.path().string()), 0600u) << e.path().filename() << " (a journal or WAL file)";
  }
  // Files of an earlier version, readable by all, are narrowed at the next start.
  (void)h_->Destroy();
  h_.reset();
  for (const auto& e : fs::directory_iterator(dir)) ::chmod(e.path().c_str(), 0644);
  // Closing the last connection normally removes the log, so append mode creates an empty one if
  // needed. It stands for a log left behind by a service that did not close cleanly.
  std::ofstream(dir + "/notify.db-wal", std::ios::app).flush();
  ::chmod((dir + "/notify.db-wal").c_str(), 0644);
  Start();
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(mode(e.path().string()), 0600u) << e.path().filename();
}

// Init must add the columns that an old table lacks and leave its rows alone, and doing so a
// second time must change nothing.
TEST_F(SqliteHandlerFixture, SecondStartAddsMissingColumnsAndKeepsRows) {
  // An older system.db: tarve_user without the later columns, holding one row.
  fs::create_directories(Sqlite3Handler::Dir());
  {
    auto p = db::SqlitePool::Open({.path = Sqlite3Handler::Dir() + "/system.db"});
    ASSERT_TRUE(p);
    ASSERT_TRUE((*p)->Tx([](db::Handle& h) -> Status {
      (void)h.Exec("CREATE TABLE tarve_user (id integer PRIMARY KEY AUTOINCREMENT, created_at bigint, updated_at bigint, "
                   "username varchar(30) NOT NULL, password varchar(100) NOT NULL)");
      (void)h.Exec("INSERT INTO tarve_user (created_at, updated_at, username, password) VALUES (1, 1, 'alice', 'x')");
      return Ok();
    }));
  }
  Start();
  (void)h_->Destroy();
  // Start puts a new handler in h_, so this Init meets a table that already has its new columns.
  Start();  // and once more: nothing changes
  ASSERT_TRUE(h_->ExecRead(kDBSystem, [](db::Handle& h) -> Status {
    auto rows = db::Find(h, sqlitemodel::User::Def());
    EXPECT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0).Username, "alice");
    // The row was written without these columns, so they must read as an empty text and 0.
    EXPECT_EQ(rows->at(0).Email, "");
    EXPECT_EQ(rows->at(0).LoginErrCount, 0);
    return Ok();
  }));
}

// The name is looked up before the callback runs, so an unknown one fails for writes and reads
// alike and called stays false.
TEST_F(SqliteHandlerFixture, UnknownTypeIsUnavailableAndCallbackNotCalled) {
  Start();
  for (bool write : {true, false}) {
    bool called = false;
    auto fn = [&](db::Handle&) {
      called = true;
      return Ok();
    };
    auto st = write ? h_->ExecWrite("users", fn) : h_->ExecRead("", fn);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, "sqlite db is unavailable");
    EXPECT_FALSE(called);
  }
}

TEST_F(SqliteHandlerFixture, WritesCommitOrRollBackAndReadsSeeCommits) {
  Start();
  // Returns a callback that inserts the given user. The name is captured by value because the
  // callback is used after this function has returned.
  auto insert = [](std::string name) {
    return [name](db::Handle& h) {
      sqlitemodel::User u;
      u.Username = name;
      u.Password = "h";
      return db::Insert(h, sqlitemodel::User::Def(), u);
    };
  };
  // The insert succeeds and then the callback fails, so the row must go with the rollback and the
  // error text must come back unchanged.
  auto failing = [&](db::Handle& h) -> Status {
    if (auto st = insert("ghost")(h); !st) return st;
    return Err("later step failed");
  };
  auto st = h_->ExecWrite(kDBSystem, failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "later step failed");
  ASSERT_TRUE(h_->ExecWrite(kDBSystem, insert("bob")));
  // The read pool's connections are read-only, so SQLite itself refuses the insert; the test looks
  // for its word "readonly" in the message.
  auto ro = h_->ExecRead(kDBSystem, insert("carol"));
  ASSERT_FALSE(ro);
  EXPECT_NE(ro.error().msg.find("readonly"), std::string::npos) << ro.error().msg;
  ASSERT_TRUE(h_->ExecRead(kDBSystem, [](db::Handle& h) -> Status {
    auto rows = db::Find(h, sqlitemodel::User::Def(), "ORDER BY id");
    // Only bob is left: ghost was rolled back and carol refused.
    EXPECT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0).Username, "bob");
    return Ok();
  }));
}

// Shows that the single write connection belongs to one file: writers of the same file wait for
// each other, writers of different files do not.
TEST_F(SqliteHandlerFixture, WritersOfOneFileQueueWritersOfTwoFilesOverlap) {
  Start();
  // Same file: the second writer starts only after the first has finished.
  std::atomic<bool> first_done{false};
  std::atomic<bool> overlap{false};
  std::promise<void> first_in;
  auto t1 = std::async(std::launch::async, [&] {
    return h_->ExecWrite(kDBSystem, [&](db::Handle&) {
      // Signals from inside the transaction, so the main thread goes on only when this writer
      // holds the connection.
      first_in.set_value();
      // Leaves time for a second writer to get in, if it could, before first_done is set.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      first_done = true;
      return Ok();
    });
  });
  first_in.get_future().wait();
  ASSERT_TRUE(h_->ExecWrite(kDBSystem, [&](db::Handle&) {
    // Runs after the wait for the connection; if first_done were still false here, both writers
    // would have been inside at once.
    if (!first_done) overlap = true;
    return Ok();
  }));
  ASSERT_TRUE(t1.get());
  EXPECT_FALSE(overlap);

  // Different files: a notify writer runs while a system writer waits for it.
  std::promise<void> notify_ran;
  auto ran = notify_ran.get_future();
  auto t2 = std::async(std::launch::async, [&] {
    return h_->ExecWrite(kDBSystem, [&](db::Handle&) -> Status {
      // Holds the system writer until the notify writer has run. If the two files shared a
      // connection, the notify call could not start and this wait would end after 5 seconds with
      // an error.
      if (ran.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return Err("notify writer blocked");
      return Ok();
    });
  });
  // Gives the system writer time to start first. The result does not depend on it: if the notify
  // writer is earlier, the future is already ready.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(h_->ExecWrite(kDBNotify, [&](db::Handle&) {
    notify_ran.set_value();
    return Ok();
  }));
  auto st = t2.get();
  EXPECT_TRUE(st) << st.error().msg;
}

// The folder stays but is empty. The pools are gone from the maps, so the lookup finds none and
// the call fails with the usual text.
TEST_F(SqliteHandlerFixture, DropDatabaseRemovesFilesAndStopsAccess) {
  Start();
  ASSERT_TRUE(h_->DropDatabase());
  EXPECT_TRUE(fs::is_empty(Sqlite3Handler::Dir()));
  for (auto type : {kDBSystem, kDBNotify, kDBDocker}) {
    auto st = h_->ExecRead(type, [](db::Handle&) { return Ok(); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, "sqlite db is unavailable");
  }
}

// Here the pool is still in the map but closed, unlike after DropDatabase; callers must get the
// same message either way.
TEST_F(SqliteHandlerFixture, DestroyedHandlerIsUnavailable) {
  Start();
  ASSERT_TRUE(h_->Destroy());
  auto st = h_->ExecWrite(kDBSystem, [](db::Handle&) { return Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "sqlite db is unavailable");
}

}  // namespace
}  // namespace tvl::osservice
