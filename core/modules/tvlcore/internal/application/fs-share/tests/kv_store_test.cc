// The virtual users in the system key-value rows of a real PostgreSQL behind PgBouncer:
// the stored value never holds the password in the clear, every reader gets it back.
#include <gtest/gtest.h>

#include "common/db/testing/pg_env.h"
#include "core/internal/rdb/testing/shared_pool.h"
#include "core/modules/tvlcore/internal/application/fs-share/daemon_env.h"
#include "core/modules/tvlcore/internal/application/fs-share/env.h"
#include "core/modules/tvlcore/internal/application/fs-share/store.h"
#include "core/modules/tvlcore/internal/application/fs-share/testing/daemon_fakes.h"
#include "core/modules/tvlcore/internal/application/fs-share/tvl_share_fs.h"
#include "core/modules/tvlcore/pkg/kv/kv.h"

namespace tvl::core::fsshare {
namespace {

// Runs the share-user functions over the store made by NewKVStore and checks each outcome twice:
// through the readers, and by SQL on the raw rows. The database is opened once for the suite; each
// test then empties tarve_kv and installs its own share and daemon environments. The code under
// test reaches the database through pool_, handed over with kv::UsePool, while admin_ is the
// tests' own way in and sees the stored text as it is.
const UGN kAlice{"alice", "", "main"};
const UGN kBob{"bob", "", "main"};

class KVStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto db = rdb::testing::OpenSharedPool({"tarve_system"}, {}, true, false);
    pg_ = db.pg;
    admin_ = db.admin;
    pool_ = db.pool;
  }
  void SetUp() override {
    ASSERT_NE(pg_, nullptr) << db::testing::SharedPgError();
    ASSERT_NE(admin_, nullptr);
    kv::UsePool(pool_);
    // The table outlives a single test, so rows left by an earlier one would upset the counts that
    // Rows() returns.
    ASSERT_TRUE(admin_->Exec("DELETE FROM \"tarve_system\".tarve_kv"));
    ShareEnv env;
    env.store = NewKVStore();
    // Only types without a Linux account here; no unit to run.
    env.run = [](const sutils::Command&) { return sutils::CmdOutput{"", "", Ok()}; };
    scoped_.emplace(std::move(env));
    // A fixed device; the NFS exports' ids in their own row.
    DaemonEnv denv = testing::FixedDaemonEnv("0123-ab12");
    // With no id store given, the export ids end up in the "nfs-export-id" row that the first test
    // reads back.
    denv.export_ids = nullptr;
    scoped_daemon_.emplace(std::move(denv));
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp, the pool last. GoogleTest runs TearDown even after a
    // fatal failure in SetUp; resetting an empty optional does nothing.
    scoped_daemon_.reset();
    scoped_.reset();
    kv::UsePool(nullptr);
  }
  std::string StoredValue(const std::string& key) {
    auto r = admin_->Query(
        "SELECT v FROM \"tarve_system\".tarve_kv WHERE app_code = 'fs-share-app' AND key_type = 'vuser-name' AND k = '" +
        key + "'");
    return r && !r->Empty() ? std::string(r->Get(0, 0)) : "<none>";
  }
  // Counts every key type of the application, so an NFS export's id row would count too. A failed
  // query gives -1, which cannot pass for an empty table.
  int64_t Rows() {
    auto r = admin_->Query("SELECT count(*) FROM \"tarve_system\".tarve_kv WHERE app_code = 'fs-share-app'");
    return r ? r->Int(0, 0) : -1;
  }

  static inline db::testing::PgServer* pg_ = nullptr;
  static inline db::PgPool* admin_ = nullptr;
  static inline rdb::PostgresqlHandler* pool_ = nullptr;
  std::optional<ScopedShareEnv> scoped_;
  std::optional<ScopedDaemonEnv> scoped_daemon_;
  TvlShareFS& fs_ = ShareFS();
};

TEST_F(KVStoreTest, StoredRowsHoldNoPlainPasswordAndEveryReaderGetsItBack) {
  auto v = fs_.AddVuser(kAlice, "sftp", "alice.601", "Geheim-601", true, "/ufi/pool-meta/syspool", nullptr);
  ASSERT_TRUE(v) << v.error().msg;
  const std::string stored = StoredValue("alice.601");
  EXPECT_EQ(stored.find("Geheim-601"), std::string::npos) << stored;
  EXPECT_NE(stored.find("passwordSealed"), std::string::npos) << stored;
  // The closing quote is part of the search, so "passwordSealed" does not match here.
  EXPECT_EQ(stored.find("\"password\""), std::string::npos) << stored;

  EXPECT_EQ(GetVusersByType("sftp").at(0).Password, "Geheim-601");
  EXPECT_EQ(GetAllVusersByType("sftp").at(0).Password, "Geheim-601");
  EXPECT_EQ(GetAllVusersByUsername("alice").at(0).Password, "Geheim-601");
  EXPECT_EQ(fs_.ListUGNVuser(kAlice, "sftp").at(0).Password, "Geheim-601");
  auto one = GetUGNVuserByTypeAndUsername(kAlice, "sftp", "alice.601");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, *v);
  // Generated ones too.
  auto gen = fs_.AddVuser(kBob, "nfs", "", "", true, "/ufi/pool-raw/syspool/x", nlohmann::json{{"mountPoint", "/X"}});
  ASSERT_TRUE(gen) << gen.error().msg;
  EXPECT_EQ(StoredValue(gen->User).find(gen->Password), std::string::npos);
  EXPECT_EQ(GetUGNVuserByTypeAndUsername(kBob, "nfs", gen->User)->Password, gen->Password);
  // Its export's id is kept in a row of its own.
  EXPECT_EQ(kv::GetSysKVJson(kAppCode, "nfs-export-id", "ids"),
            (nlohmann::json{{"ids", {{gen->User, 100}}}, {"next", 101}}));
  // A newly made id store has to decode the row itself: one export holds id 100 and the next free
  // id is 101.
  auto ids = NewKVExportIdStore()->Load();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (ExportIds{{{gen->User, 100}}, 101}));
}

TEST_F(KVStoreTest, ChangesReachTheRowAndDeletionRemovesIt) {
  ASSERT_TRUE(fs_.AddVuser(kAlice, "dlna", "dlna-alice-main", "dlna-alice-main", true, "/ufi/pool-raw/syspool",
                           nlohmann::json{{"ufis", {"/ufi/pool-raw/syspool/a"}}}));
  // This update and the disabling after it write the same row in turn; the checks below show that
  // the second write kept the new folder list and the password.
  ASSERT_TRUE(UpdateVuserExt(kAlice, "dlna", "dlna-alice-main", nlohmann::json{{"ufis", {"/ufi/pool-raw/syspool/b"}}}));
  ASSERT_TRUE(fs_.DisableVuser(kAlice, "dlna", "dlna-alice-main"));
  auto v = GetUGNVuserByTypeAndUsername(kAlice, "dlna", "dlna-alice-main");
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Enabled);
  EXPECT_EQ(v->Ext, (nlohmann::json{{"ufis", {"/ufi/pool-raw/syspool/b"}}}));
  EXPECT_EQ(v->Password, "dlna-alice-main");
  // Only enabled users are listed here, whereas the lookup by owner and name above still finds the
  // disabled one.
  EXPECT_TRUE(GetVusersByType("dlna").empty());
  EXPECT_EQ(Rows(), 1);
  // Another owner neither takes the name nor removes it.
  auto taken = fs_.AddVuser(kBob, "dlna", "dlna-alice-main", "x", true, "/ufi/pool-raw/syspool", nullptr);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().i18n_key, "error.fs.share_user_exist");
  EXPECT_FALSE(fs_.DelVuser(kBob, "dlna", "dlna-alice-main"));
  EXPECT_EQ(Rows(), 1);
  ASSERT_TRUE(fs_.DelVuser(kAlice, "dlna", "dlna-alice-main"));
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(GetAllVusersByType("dlna").empty());
}

TEST_F(KVStoreTest, RowsFromBeforeSealingAreReadAndBrokenOnesSkippedButKept) {
  // Converted directly instead of through SealVuser, so the password goes into the row as plain
  // text.
  nlohmann::json plain = Vuser{"ftp", kAlice, "alice.602", "old-plain", "/ufi/pool-raw/syspool/f", nullptr, true};
  ASSERT_TRUE(kv::PutSysKVJson(kAppCode, kKeyType, "alice.602", plain));
  // Sealed properly first; overwriting the first two characters of the sealed value keeps its
  // length but stops it from opening.
  auto sealed = SealVuser(Vuser{"ftp", kAlice, "alice.603", "x", "/ufi/pool-raw/syspool/f", nullptr, true});
  ASSERT_TRUE(sealed);
  (*sealed)["passwordSealed"] = "00" + sealed->at("passwordSealed").get<std::string>().substr(2);
  ASSERT_TRUE(kv::PutSysKVJson(kAppCode, kKeyType, "alice.603", *sealed));
  // Valid JSON, but a string where a record is expected, so it fails at a different step than the
  // damaged seal.
  ASSERT_TRUE(kv::PutSysKVJson(kAppCode, kKeyType, "alice.604", "no record"));

  auto all = GetAllVusersByType("ftp");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].User, "alice.602");
  EXPECT_EQ(all[0].Password, "old-plain");
  // A name whose row does not read back stays taken.
  for (std::string name : {"alice.603", "alice.604"}) {
    // The rows hold type ftp or no record at all, yet adding an sftp user fails: the name alone is
    // the key, whatever the type.
    auto v = fs_.AddVuser(kAlice, "sftp", name, "pw", true, "/ufi/pool-meta/syspool", nullptr);
    ASSERT_FALSE(v) << name;
    EXPECT_EQ(v.error().i18n_key, "error.fs.share_user_exist");
  }
  EXPECT_EQ(Rows(), 3);
}

}  // namespace
}  // namespace tvl::core::fsshare
