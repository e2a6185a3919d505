// The core's file-event clean and stored hashes over a real PostgreSQL: the node tables
// of the system pool and of a second pool in one space schema, the cache folders in a
// sandbox root of the test's own.
#include "core/modules/tvlcore/pkg/coreevent/coreevent.h"

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/db/testing/pg_env.h"
#include "common/sutils/root.h"
#include "core/internal/i18n/i18n.h"

namespace tvl::core::coreevent {
namespace {

namespace fs = std::filesystem;

// The double quotes are part of the value, so it goes into SQL as a ready quoted identifier. The
// code under test must reach this same schema from space_ (evu, evu, main), or it would miss the
// tables made in SetUp.
constexpr const char* kSchema = "\"tarve_evu_main\"";

// Sets the fields directly with no parsing, so a test can pass an empty pool or one like "POOL-1;
// --" to UpdateHash exactly as written.
ufi::UFI U(std::string type, std::string uuid, std::string path) {
  ufi::UFI u;
  u.protocol = "ufi";
  u.StorageType = std::move(type);
  u.UUID = std::move(uuid);
  u.FullPath = std::move(path);
  return u;
}

// Each test gets fresh tables and an empty root folder. admin_ arranges and checks rows on a
// connection pool of its own, while the code under test works through pool_, so a check reads what
// really reached the database.
class CoreEventTest : public ::testing::Test {
 protected:
  // Runs once, before the first test: the tests compare translated texts such as 参数错误.
  static void SetUpTestSuite() { i18n::Init(); }

  void SetUp() override {
    // A failed ASSERT ends SetUp and skips the test body, but TearDown still runs, so it has to
    // cope with members that were never set.
    auto* pg = db::testing::SharedPg();
    ASSERT_NE(pg, nullptr) << db::testing::SharedPgError();
    auto admin = db::PgPool::Open({.conninfo = pg->BouncerConninfo()});
    ASSERT_TRUE(admin);
    admin_ = std::move(*admin);
    ASSERT_TRUE(admin_->Exec(std::string("CREATE SCHEMA IF NOT EXISTS ") + kSchema));
    // One node table for each pool: the system pool has the plain name, a second pool adds its own
    // name as a suffix. The hyphen in pool-a1b is why the table name must be quoted.
    for (const char* t : {"tarve_meta_node", "tarve_meta_node_pool-a1b"}) {
      std::string q = std::string(kSchema) + ".\"" + t + "\"";
      ASSERT_TRUE(admin_->Exec("DROP TABLE IF EXISTS " + q));
      // The hash columns default to an empty string, which the tests read as "no hash stored".
      ASSERT_TRUE(admin_->Exec("CREATE TABLE " + q +
                               " (inode bigint PRIMARY KEY, hash1 varchar(50) NOT NULL DEFAULT '',"
                               " hash2 varchar(50) NOT NULL DEFAULT '', hash3 varchar(50) NOT NULL DEFAULT '',"
                               " owner_username varchar(30) NOT NULL DEFAULT '')"));
      // Two rows in each table: a test acts on one inode and uses the other to show that its
      // neighbour stays untouched.
      ASSERT_TRUE(admin_->Exec("INSERT INTO " + q + " (inode) VALUES (11), (12)"));
    }
    rdb::Settings st;
    st.conninfo = pg->BouncerConninfo();
    pool_ = std::make_unique<rdb::PostgresqlHandler>(st);
    pool_->Init({}, false, false);
    Env env;
    env.pool = pool_.get();
    // Stands in for reading the file: it counts the call and records the level before it may fail,
    // so failed attempts are counted too. Level "2" gives "fresh-2".
    env.compute = [this](const osentity::UserGroupNamespace&, const ufi::UFI&,
                         const std::string& level) -> Result<std::string> {
      ++computed_;
      last_level_ = level;
      if (!compute_error_.empty()) return Err(compute_error_);
      return "fresh-" + level;
    };
    SetEnv(env);
    // The process id keeps test processes running side by side apart. Tests in one process share
    // the path, so it is emptied first.
    root_ = fs::temp_directory_path() / ("coreevent-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    scoped_ = std::make_unique<sutils::ScopedRoot>(root_.string());
  }
  void TearDown() override {
    // The hooks go first, because they hold a pointer to pool_ and a lambda that captures this
    // fixture; both end with the test.
    SetEnv({});
    scoped_.reset();
    fs::remove_all(root_);
  }

  // Sorted, so that the result can be compared with a literal list. A failed query is recorded by
  // EXPECT and gives an empty list, since ASSERT cannot be used in a function that returns a
  // value.
  std::vector<int64_t> Inodes(const std::string& table) {
    auto rows = admin_->Query(std::string("SELECT inode FROM ") + kSchema + ".\"" + table + "\" ORDER BY inode");
    EXPECT_TRUE(rows);
    std::vector<int64_t> out;
    if (rows)
      for (int r = 0; r < rows->Size(); ++r) out.push_back(rows->Int(r, 0));
    return out;
  }
  std::string Column(const std::string& table, const std::string& col, int inode) {
    auto rows = admin_->Query("SELECT " + col + " FROM " + kSchema + ".\"" + table + "\" WHERE inode = " +
                              std::to_string(inode));
    EXPECT_TRUE(rows && rows->Size() == 1);
    return rows && rows->Size() == 1 ? rows->Text(0, 0) : "";
  }
  // The cache folder of `inode` with a file in it.
  fs::path MakeCache(const std::string& pool, uint64_t inode) {
    // Built from the space's own cache prefix, then the inode as a decimal folder name: inode 11
    // in syspool ends in "/11/thumb.jpg".
    fs::path dir = fs::path(sutils::RootPath(space_.GetSysCachePrefix(pool))) / std::to_string(inode);
    fs::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the file is complete before an
    // event is handled. It also makes the folder non-empty, so removal has to be recursive.
    std::ofstream(dir / "thumb.jpg") << "x";
    return dir;
  }

  const osentity::UserGroupNamespace space_{"evu", "evu", "main"};
  std::unique_ptr<db::PgPool> admin_;
  std::unique_ptr<rdb::PostgresqlHandler> pool_;
  std::atomic<int> computed_{0};
  std::string last_level_;
  // When not empty, the compute hook fails with this text.
  std::string compute_error_;
  fs::path root_;
  std::unique_ptr<sutils::ScopedRoot> scoped_;
};

TEST_F(CoreEventTest, PreferenceIsEveryMediaTypeOnRemovalAtLowPriority) {
  auto p = Preference();
  EXPECT_EQ(p.MediaType, "all");
  EXPECT_EQ(p.FileEventType, 2);
  EXPECT_EQ(p.Priority, 3);
  EXPECT_TRUE(p.FollowDirs.empty());
  EXPECT_TRUE(p.ExcludeExts.empty());
  EXPECT_EQ(p.Description, "文件元数据清除");
  ASSERT_TRUE(p.Handler);
}

TEST_F(CoreEventTest, CleanRemovesOnlyTheEventsInodeOfItsPool) {
  // The cases differ in storage type as well as pool: pool-raw and pool-meta must both count as
  // pools.
  struct Case {
    std::string name, ufi, pool, table;
  } cases[] = {
      {"system pool", "/ufi/pool-raw/syspool/docs/a.txt", "syspool", "tarve_meta_node"},
      {"second pool", "/ufi/pool-meta/pool-a1b/docs/a.txt", "pool-a1b", "tarve_meta_node_pool-a1b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gone = MakeCache(c.pool, 11);
    // A sibling folder in the same pool, which would vanish too if the removal took the parent
    // folder.
    auto kept = MakeCache(c.pool, 12);
    sdk::dto::FileEvent ev;
    ev.UGN = {space_.Username, space_.GroupName, space_.Namespace};
    ev.UFI = c.ufi;
    ev.Inode = 11;
    ev.Action = 2;
    auto r = CleanBasicFileInfo(ev);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.text, "ok");
    EXPECT_EQ(Inodes(c.table), std::vector<int64_t>{12});
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::exists(kept / "thumb.jpg"));
    // The same event again (a repeated delivery) is still done.
    EXPECT_EQ(CleanBasicFileInfo(ev).status, 1);
  }
  // Each pool's table lost only its own row.
  EXPECT_EQ(Inodes("tarve_meta_node"), std::vector<int64_t>{12});
  EXPECT_EQ(Inodes("tarve_meta_node_pool-a1b"), std::vector<int64_t>{12});
}

TEST_F(CoreEventTest, BadEventsChangeNothing) {
  auto cache = MakeCache("syspool", 11);
  auto cache2 = MakeCache("pool-a1b", 11);
  // Status 3 is for input that is refused as malformed, status 1 for a well-formed UFI whose
  // storage is no pool. The name with a double quote would close the quoted table name if it
  // reached SQL, and the ones with ".." would climb out of a folder or schema name.
  struct Case {
    std::string name, ufi;
    osentity::UserGroupNamespace ugn;
    int status;
    std::string text;
  } cases[] = {
      {"malformed ufi", "/ufi/pool-raw", space_, 3, "参数错误"},
      {"not a ufi", "/file/pool-raw/syspool/a", space_, 3, "参数错误"},
      {"not a pool", "/ufi/usb/9A3F/a.txt", space_, 1, "不支持的存储类型"},
      {"pool name the system would not make", "/ufi/pool-raw/pool-a1b\"; DROP TABLE x; --/a", space_, 3, "参数错误"},
      {"pool name climbing out", "/ufi/pool-raw/..%2Fsyspool/a", space_, 3, "参数错误"},
      {"bad owner", "/ufi/pool-raw/syspool/a", {"../evu", "../evu", "main"}, 3, "参数错误"},
      {"bad namespace", "/ufi/pool-raw/syspool/a", {"evu", "evu", "../main"}, 3, "参数错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::dto::FileEvent ev;
    ev.UGN = {c.ugn.Username, c.ugn.GroupName, c.ugn.Namespace};
    ev.UFI = c.ufi;
    // Inode 11 has a row and a cache folder in both pools, so an event that slipped through would
    // leave a visible gap.
    ev.Inode = 11;
    auto r = CleanBasicFileInfo(ev);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.text, c.text);
  }
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(Inodes("tarve_meta_node"), (std::vector<int64_t>{11, 12}));
  EXPECT_EQ(Inodes("tarve_meta_node_pool-a1b"), (std::vector<int64_t>{11, 12}));
  EXPECT_TRUE(fs::exists(cache / "thumb.jpg"));
  EXPECT_TRUE(fs::exists(cache2 / "thumb.jpg"));
}

TEST_F(CoreEventTest, StoredHashIsAnsweredWithoutReadOrWrite) {
  osentity::TarveFileDetailInfoV2 d;
  d.Id = 11;
  d.Hash1 = "kept-1";
  d.Hash2 = "kept-2";
  d.Hash3 = "kept-3";
  ufi::UFI u = U("pool-raw", "syspool", "/a.txt");
  // Levels are matched whole: "12" starts with "1" but still gets the third hash, as does an empty
  // level.
  for (auto [level, want] : {std::pair{"1", "kept-1"}, {"2", "kept-2"}, {"3", "kept-3"}, {"12", "kept-3"}, {"", "kept-3"}}) {
    auto r = UpdateHash(space_, u, d, level);
    ASSERT_TRUE(r) << level;
    EXPECT_EQ(*r, want) << level;
  }
  EXPECT_EQ(computed_.load(), 0);
  // The columns began empty and differ from the "kept" values, so this shows that the hash given
  // in the detail was not written back.
  for (const char* col : {"hash1", "hash2", "hash3"}) EXPECT_EQ(Column("tarve_meta_node", col, 11), "") << col;
}

TEST_F(CoreEventTest, MissingHashIsComputedAndStoredInItsColumn) {
  // An empty pool name lands in the system pool's table. Level "12" reaches the hook unchanged and
  // gives "fresh-12", yet is stored in hash3.
  struct Case {
    std::string level, pool, table, column;
  } cases[] = {
      {"1", "syspool", "tarve_meta_node", "hash1"},
      {"2", "", "tarve_meta_node", "hash2"},
      {"3", "pool-a1b", "tarve_meta_node_pool-a1b", "hash3"},
      {"12", "pool-a1b", "tarve_meta_node_pool-a1b", "hash3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level + " " + c.pool);
    // The last two cases write the same column of the same row, so each case starts from cleared
    // hashes.
    ASSERT_TRUE(admin_->Exec("UPDATE " + std::string(kSchema) + ".\"" + c.table + "\" SET hash1 = '', hash2 = '', hash3 = ''"));
    osentity::TarveFileDetailInfoV2 d;
    // Id is the inode whose row is updated; the hashes stay empty, which is what forces a
    // computation.
    d.Id = 12;
    auto r = UpdateHash(space_, U("pool-raw", c.pool, "/b.bin"), d, c.level);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(*r, "fresh-" + c.level);
    EXPECT_EQ(last_level_, c.level);
    EXPECT_EQ(Column(c.table, c.column, 12), "fresh-" + c.level);
    EXPECT_EQ(Column(c.table, c.column, 11), "");
  }
}

TEST_F(CoreEventTest, HashFailuresAreReturnedAndWriteNothing) {
  osentity::TarveFileDetailInfoV2 d;
  d.Id = 11;
  compute_error_ = "read error";
  auto r = UpdateHash(space_, U("pool-raw", "syspool", "/a"), d, "3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "read error");
  compute_error_.clear();
  // Already 1 here, as the failed call above was counted; the refused pool name must leave it at
  // 1.
  int before = computed_.load();
  EXPECT_FALSE(UpdateHash(space_, U("pool-raw", "POOL-1; --", "/a"), d, "3"));
  EXPECT_EQ(computed_.load(), before) << "a bad pool name is refused before any read";
  // A pool without a node table in this space: the write fails and says so.
  EXPECT_FALSE(UpdateHash(space_, U("pool-raw", "pool-fff", "/a"), d, "3"));
  EXPECT_EQ(Column("tarve_meta_node", "hash3", 11), "");
}

}  // namespace
}  // namespace tvl::core::coreevent
