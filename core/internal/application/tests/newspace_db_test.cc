// New spaces and closed accounts against a real PostgreSQL behind PgBouncer: the
// core's tables of a space prepared twice, or restored without its migration history,
// keep their rows; a closed account's download tasks go in every one of its spaces and
// nobody else's, their gids handed to the download manager first.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/db/crud.h"
#include "common/db/pg.h"
#include "common/db/testing/pg_env.h"
#include "core/internal/application/application.h"
#include "core/internal/application/hooks.h"
#include "core/internal/model/model.h"
#include "core/internal/model/sysmodel/sysmodel.h"
#include "core/internal/rdb/rdb.h"
#include "core/internal/rdb/testing/shared_pool.h"

namespace tvl::core::application {
namespace {

class NewSpaceDbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = rdb::testing::OpenSharedPool({"tarve_system"}, {}, true, false); }
  void SetUp() override {
    ASSERT_NE(db_.pg, nullptr) << db::testing::SharedPgError();
    ASSERT_NE(db_.admin, nullptr);
    ASSERT_NE(db_.pool, nullptr);
    ASSERT_NE(db_.pool->GetDB(), nullptr);
    admin_ = db_.admin;
    pool_ = db_.pool;
  }
  int64_t Count(const std::string& sql) {
    auto r = admin_->Query(sql);
    EXPECT_TRUE(r) << (r ? "" : r.error().msg);
    return r ? r->Int(0, 0) : -1;
  }
  // Prepares the spaces as a registration does, with no apps to enrol or tell.
  Status Prepare(const std::vector<UGN>& spaces) {
    NewSpaceEnv env;
    env.migrate = [this](const std::vector<UGN>& s) { pool_->GetMigrator(true)->MigrateUserSchema(s); };
    env.preset_apps = [] { return std::vector<osentity::AppInfo>{}; };
    env.add_app_user = [](const std::vector<osentity::AppUserInfo>&) -> Status { return Ok(); };
    env.publish_migration = [](const std::string&, const UGN&) {};
    return InitNewUGNData(spaces, env);
  }
  void AddTask(const std::string& user, const std::string& group, const std::string& ns, const std::string& gid) {
    ASSERT_TRUE(pool_->ExecSys([&](db::Handle& h) {
      sysmodel::DownloadTask t;
      t.Username = user;
      t.GroupName = group;
      t.Namespace = ns;
      t.Gid = gid;
      return db::Insert(h, sysmodel::DownloadTask::Def(), t);
    }));
  }
  std::vector<std::string> Gids() {
    std::vector<std::string> out;
    auto r = admin_->Query("SELECT gid FROM tarve_system.tarve_download_task ORDER BY gid");
    EXPECT_TRUE(r);
    for (int i = 0; r && i < r->Size(); ++i) out.push_back(r->Text(i, 0));
    return out;
  }

  static inline rdb::testing::SharedPool db_;
  db::PgPool* admin_ = nullptr;
  rdb::PostgresqlHandler* pool_ = nullptr;
};

TEST_F(NewSpaceDbTest, PreparedTwiceOrRestoredWithoutHistoryASpaceKeepsItsRows) {
  const UGN space{"ursula", "ursula", "main"};
  ASSERT_TRUE(admin_->Exec("DROP SCHEMA IF EXISTS tarve_ursula_main CASCADE"));
  ASSERT_TRUE(admin_->Exec("CREATE SCHEMA tarve_ursula_main"));
  ASSERT_TRUE(Prepare({space}));
  EXPECT_EQ(Count("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'tarve_ursula_main' AND "
                  "table_name LIKE 'tarve_%'"),
            8);
  ASSERT_TRUE(pool_->Exec(space, [](db::Handle& h) {
    model::KV kv;
    kv.AppCode = "notes";
    kv.Type = "cfg";
    kv.Key = "theme";
    kv.Value = "\"dark\"";
    return model::UpsertKV(h, kv);
  }));
  ASSERT_TRUE(admin_->Exec("INSERT INTO tarve_ursula_main.tarve_share_code (code) VALUES ('s1')"));

  // The event comes again (a redelivery, a second registration of the name).
  ASSERT_TRUE(Prepare({space}));
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_ursula_main.tarve_kv WHERE k = 'theme'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_ursula_main.tarve_share_code"), 1);

  // The schema comes back from a backup without its migration record.
  ASSERT_TRUE(admin_->Exec("DROP TABLE tarve_ursula_main.migrations_core"));
  ASSERT_TRUE(Prepare({space}));
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_ursula_main.tarve_kv WHERE k = 'theme' AND v = '\"dark\"'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_ursula_main.tarve_share_code WHERE code = 's1'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_ursula_main.migrations_core WHERE id = 'SCHEMA_INIT'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'tarve_ursula_main' AND "
                  "table_name LIKE 'tarve_%'"),
            8);
}

TEST_F(NewSpaceDbTest, AClosedUsersDownloadsGoInAllItsSpacesAndNoOneElses) {
  ASSERT_TRUE(admin_->Exec("DELETE FROM tarve_system.tarve_download_task"));
  AddTask("alice", "alice", "main", "a-main");
  AddTask("alice", "alice", "private", "a-private");
  AddTask("alice", "group", "common", "a-common");
  AddTask("bob", "bob", "main", "b-main");
  AddTask("bob", "group", "common", "b-common");
  AddTask("alice2", "alice2", "main", "c-main");  // a name that starts like hers
  std::mutex mu;
  std::vector<std::vector<std::string>> handed;
  {
    HookSet set;
    set.remove_download_gids = [&](const std::vector<std::string>& gids) {
      // The rows are still there while the downloads are removed.
      auto left = admin_->Query("SELECT count(*) FROM tarve_system.tarve_download_task WHERE username = 'alice'");
      EXPECT_TRUE(left && left->Int(0, 0) == 3);
      std::lock_guard lk(mu);
      handed.push_back(gids);
    };
    ScopedHooks hooks(std::move(set));
    ASSERT_TRUE(RemoveUserOtherData("alice", *pool_));
    ASSERT_TRUE(RemoveUserOtherData("nobody", *pool_)) << "no rows: nothing to hand over";
  }
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0], (std::vector<std::string>{"a-main", "a-private", "a-common"}));
  EXPECT_EQ(Gids(), (std::vector<std::string>{"b-common", "b-main", "c-main"}));

  // Without a download manager the rows go all the same.
  AddTask("carol", "carol", "main", "d-main");
  ASSERT_TRUE(RemoveUserOtherData("carol", *pool_));
  EXPECT_EQ(Gids(), (std::vector<std::string>{"b-common", "b-main", "c-main"}));

  // A name that is SQL stays a value.
  ASSERT_TRUE(RemoveUserOtherData("bob' OR '1'='1", *pool_));
  EXPECT_EQ(Gids().size(), 3u);
}

TEST_F(NewSpaceDbTest, APoolThatIsNotOpenFailsAndHandsNothingOver) {
  rdb::PostgresqlHandler closed(rdb::Settings{});
  int calls = 0;
  HookSet set;
  set.remove_download_gids = [&](const std::vector<std::string>&) { ++calls; };
  ScopedHooks hooks(std::move(set));
  EXPECT_FALSE(RemoveUserOtherData("alice", closed).has_value());
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace tvl::core::application
