// The search by content hash over a real PostgreSQL: the node tables of two pools in
// one space schema, the OS service's records played by a recording function.
#include "core/modules/tvlcore/pkg/stratafs/tools/utils/check_hash.h"

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "common/db/testing/pg_env.h"

namespace tvl::stratafs::utils {
namespace {

// One call of the record function: the pool name and the inodes it was given.
struct Asked {
  std::string pool;
  std::vector<uint64_t> inodes;
};

// Builds two node tables afresh for each test and points CheckHash at them. The admin pool creates
// and fills the tables, while CheckHash queries through a handler of its own on the same server.
// The record function stands in for the OS service and notes each call, so a test can tell
// whether, and with what, the second step was reached.
class CheckHashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* pg = db::testing::SharedPg();
    ASSERT_NE(pg, nullptr) << db::testing::SharedPgError();
    auto admin = db::PgPool::Open({.conninfo = pg->BouncerConninfo()});
    ASSERT_TRUE(admin);
    admin_ = std::move(*admin);
    ASSERT_TRUE(admin_->Exec("CREATE SCHEMA IF NOT EXISTS \"tarve_hashu_main\""));
    for (const char* t : {"tarve_meta_node", "tarve_meta_node_pool-a1b"}) {
      std::string q = std::string("\"tarve_hashu_main\".\"") + t + "\"";
      // The schema may remain from an earlier test, so the tables are dropped and made again to
      // start from known rows.
      ASSERT_TRUE(admin_->Exec("DROP TABLE IF EXISTS " + q));
      // The inserts below name no columns and rely on this order: inode, hash1, hash2, hash3,
      // owner.
      ASSERT_TRUE(admin_->Exec("CREATE TABLE " + q +
                               " (inode bigint PRIMARY KEY, hash1 varchar(50) NOT NULL DEFAULT '',"
                               " hash2 varchar(50) NOT NULL DEFAULT '', hash3 varchar(50) NOT NULL DEFAULT '',"
                               " owner_username varchar(30) NOT NULL DEFAULT '')"));
    }
    // The system pool: one file with the level-3 text "dup" (and "first" at level 1),
    // another with "dup" at level 2 only. The second pool: two copies of "dup" at level 3.
    ASSERT_TRUE(admin_->Exec("INSERT INTO \"tarve_hashu_main\".\"tarve_meta_node\" VALUES "
                             "(11, 'first', '', 'dup', 'hashu'), (12, '', 'dup', 'other', 'hashu')"));
    // Inode 22 differs from its neighbours only in letter case, to show that the comparison is
    // exact.
    ASSERT_TRUE(admin_->Exec("INSERT INTO \"tarve_hashu_main\".\"tarve_meta_node_pool-a1b\" VALUES "
                             "(21, '', '', 'dup', 'hashu'), (22, '', '', 'DUP', 'hashu'), (23, '', '', 'dup', 'hashu')"));
    core::rdb::Settings st;
    st.conninfo = pg->BouncerConninfo();
    pool_ = std::make_unique<core::rdb::PostgresqlHandler>(st);
    pool_->Init({}, false, false);
    CheckHashEnv env;
    env.pool = pool_.get();
    env.file_infos = [this](const osentity::UserGroupNamespace&, std::string_view pool,
                            const std::vector<uint64_t>& inodes) -> Result<nlohmann::json> {
      std::lock_guard lk(mu_);
      // Noted before the error check, so a call that is made to fail is recorded too.
      asked_.push_back({std::string(pool), inodes});
      if (!os_error_.empty()) return Err(os_error_);
      nlohmann::json out = nlohmann::json::array();
      // Gives one record per inode, which lets the tests compare the list's length with the number
      // of matches.
      for (auto i : inodes) out.push_back({{"inode", i}, {"pool", pool}});
      return out;
    };
    SetCheckHashEnv(env);
  }
  // The environment holds a raw pointer to this fixture's pool and a function that captures the
  // fixture, so it must be reset before both are destroyed.
  void TearDown() override { SetCheckHashEnv({}); }

  std::vector<Asked> AskedOS() {
    std::lock_guard lk(mu_);
    return asked_;
  }

  // This triple has to lead to the schema tarve_hashu_main that SetUp fills.
  const osentity::UserGroupNamespace space_{"hashu", "", "main"};
  std::unique_ptr<db::PgPool> admin_;
  std::unique_ptr<core::rdb::PostgresqlHandler> pool_;
  std::mutex mu_;
  std::vector<Asked> asked_;
  // When not empty, the record function fails with this text; guarded by the same mutex as the
  // recorded calls.
  std::string os_error_;
};

TEST_F(CheckHashTest, LevelsOtherThanOneTwoThreeAreRefusedBeforeAnyRead) {
  // "12" and "3 " begin with a valid level, so a comparison by prefix or after trimming would
  // wrongly accept them.
  for (std::string level : {"0", "4", "12", "", "a", "3 "}) {
    SCOPED_TRACE("level '" + level + "'");
    auto r = CheckHash(space_, "", "dup", level);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, kErrHashLevel);
  }
  EXPECT_TRUE(AskedOS().empty());
}

// The same text sits at different levels and in both pools, so a wrong column or table would give
// other inodes: "dup" is inode 11 at level 3 and inode 12 at level 2 of the system pool, but 21
// and 23 in the second pool.
TEST_F(CheckHashTest, EachLevelReadsItsOwnColumnOfTheNamedPool) {
  struct Case {
    std::string pool, hash, level;
    std::vector<uint64_t> inodes;  // empty: no match
  } cases[] = {
      {"", "dup", "3", {11}},
      {"syspool", "dup", "2", {12}},
      {"", "first", "1", {11}},
      {"", "first", "3", {}},
      {"", "Dup", "3", {}},  // plain text equality
      {"pool-a1b", "dup", "3", {21, 23}},
      {"pool-a1b", "DUP", "3", {22}},
      {"pool-a1b", "other", "3", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pool + " " + c.hash + " " + c.level);
    {
      std::lock_guard lk(mu_);
      // All cases share one fixture; without clearing, the count of calls below would include
      // those of earlier cases.
      asked_.clear();
    }
    auto r = CheckHash(space_, c.pool, c.hash, c.level);
    ASSERT_TRUE(r) << r.error().msg;
    nlohmann::json j = *r;
    if (c.inodes.empty()) {
      // Compares the whole JSON: without a match "fileInfos" is null, not an empty list, and the
      // record function is not called.
      EXPECT_EQ(j, (nlohmann::json{{"haveSame", false}, {"fileInfos", nullptr}}));
      EXPECT_TRUE(AskedOS().empty());
      continue;
    }
    EXPECT_TRUE(r->HaveSame);
    auto asked = AskedOS();
    ASSERT_EQ(asked.size(), 1u);
    // The name is passed on as the caller wrote it: "syspool" stays "syspool" and an empty name
    // stays empty.
    EXPECT_EQ(asked[0].pool, c.pool);
    auto got = asked[0].inodes;
    // The query sets no order, so the inodes are sorted before they are compared.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.inodes);
    ASSERT_TRUE(j["fileInfos"].is_array());
    EXPECT_EQ(j["fileInfos"].size(), c.inodes.size());
  }
}

TEST_F(CheckHashTest, FailuresOfThePoolNameTheTableAndTheOSServiceAreReturned) {
  // A name the system never makes does not reach the query.
  for (std::string pool : {"pool-a1b\"; DROP TABLE x; --", "../syspool", "POOL-A1B"}) {
    EXPECT_FALSE(CheckHash(space_, pool, "dup", "3")) << pool;
  }
  // A pool without a node table in this space.
  EXPECT_FALSE(CheckHash(space_, "pool-fff", "dup", "3"));
  {
    std::lock_guard lk(mu_);
    os_error_ = "record not found";
  }
  // Inode 11 matches here, so the call gets past the query and fails only at the record function,
  // whose message must come back unchanged.
  auto r = CheckHash(space_, "", "dup", "3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "record not found");
  // The tables are untouched.
  auto rows = admin_->Query("SELECT count(*) FROM \"tarve_hashu_main\".\"tarve_meta_node_pool-a1b\"");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->Int(0, 0), 3);
}

}  // namespace
}  // namespace tvl::stratafs::utils
