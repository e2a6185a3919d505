// The idle-time setting of power save and the nightly update switch, stored in the
// system key-value rows of a real PostgreSQL behind PgBouncer.
#include "common/db/testing/pg_env.h"
#include "core/internal/rdb/testing/shared_pool.h"
#include "core/modules/tvlcore/cmd/device/tests/ops_fixture.h"
#include "core/modules/tvlcore/pkg/autoupdate/autoupdate.h"
#include "core/modules/tvlcore/pkg/kv/kv.h"

namespace tvl::core::device {
namespace {

using namespace testing;

class DeviceSettingsTest : public OpsTest {
 protected:
  static void SetUpTestSuite() { db_ = rdb::testing::OpenSharedPool({"tarve_system"}, {}, true, false); }
  void SetUp() override {
    OpsTest::SetUp();
    ASSERT_NE(db_.pool, nullptr) << db::testing::SharedPgError();
    kv::UsePool(db_.pool);
    ASSERT_TRUE(db_.admin->Exec("DELETE FROM \"tarve_system\".tarve_kv"));
    // A watcher started by a stored idle time parks in its first wait.
    UseEnv([this](Env& e) {
      e.wait = [this](std::stop_token stop, std::chrono::seconds d) {
        std::unique_lock lk(wait_mu_);
        waits_.push_back(d);
        wait_cv_.notify_all();
        wait_cv_.wait(lk, stop, [] { return false; });
        return false;
      };
    });
  }
  void TearDown() override {
    StopAutoPowerSave();
    kv::UsePool(nullptr);
    OpsTest::TearDown();
  }
  // The stored JSON text of a row, "<none>" without one.
  std::string Stored(const std::string& key) {
    auto r = db_.admin->Query("SELECT v FROM \"tarve_system\".tarve_kv WHERE app_code = '" + key +
                              "' AND key_type = '" + key + "' AND k = '" + key + "'");
    return r && !r->Empty() ? std::string(r->Get(0, 0)) : "<none>";
  }
  // The first waits of the watchers started so far.
  std::vector<std::chrono::seconds> Waits(size_t at_least) {
    std::unique_lock lk(wait_mu_);
    wait_cv_.wait_for(lk, std::chrono::seconds(20), [&] { return waits_.size() >= at_least; });
    return waits_;
  }

  static rdb::testing::SharedPool db_;
  std::mutex wait_mu_;
  std::condition_variable_any wait_cv_;
  std::vector<std::chrono::seconds> waits_;
};
rdb::testing::SharedPool DeviceSettingsTest::db_;

TEST_F(DeviceSettingsTest, AnIdleTimeIsStoredAtLeastFiveMinutesAndStartsTheWatcher) {
  using std::chrono::seconds;
  struct Case {
    std::string query;
    std::string code;
    std::string stored;  // "<none>" when nothing may be stored
  } cases[] = {
      {"?idleTime=120", "A00200", "300"},
      {"?idleTime=900", "A00200", "900"},
      {"", "A00200", "300"},
      {"?idleTime=ten", "A00200", "300"},
      {"?idleTime=1.5", "A00200", "300"},
      {"?idleTime=-1", "A00400", "<none>"},
  };
  size_t started = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ASSERT_TRUE(db_.admin->Exec("DELETE FROM \"tarve_system\".tarve_kv"));
    auto g = Call("POST", "/tvl/tarvelle/device/power/save/auto" + c.query);
    EXPECT_EQ(g.Code(), c.code) << g.body;
    EXPECT_EQ(Stored("auto-power-save"), c.stored);
    if (c.code != "A00200") {
      EXPECT_EQ(g.Msg(), "Parameter error");
      continue;
    }
    EXPECT_EQ(Call("GET", "/tvl/tarvelle/device/power/save/auto").json["data"], std::stoi(c.stored));
    ++started;
    EXPECT_EQ(Waits(started).back(), seconds(std::stoi(c.stored)));
  }
}

TEST_F(DeviceSettingsTest, AZeroIdleTimeStopsTheWatcherAndDeletesTheRow) {
  ASSERT_EQ(Call("POST", "/tvl/tarvelle/device/power/save/auto?idleTime=600").Code(), "A00200");
  ASSERT_EQ(Waits(1).size(), 1u);
  auto g = Call("POST", "/tvl/tarvelle/device/power/save/auto?idleTime=0");
  EXPECT_EQ(g.Code(), "A00200");
  EXPECT_EQ(Stored("auto-power-save"), "<none>");
  EXPECT_EQ(Call("GET", "/tvl/tarvelle/device/power/save/auto").json["data"], 0);
  // Without a stored idle time the start of the layer starts none (a watcher started
  // would have made its first wait before it ended).
  InitAutoPowerSave();
  StopAutoPowerSave();
  EXPECT_EQ(Waits(1).size(), 1u);
  // Nothing stored: the same answer.
  EXPECT_EQ(Call("POST", "/tvl/tarvelle/device/power/save/auto?idleTime=0").Code(), "A00200");
}

TEST_F(DeviceSettingsTest, AStoredIdleTimeStartsTheWatcherAtTheLayersStart) {
  ASSERT_TRUE(kv::PutSysKV("auto-power-save", "auto-power-save", "auto-power-save", 1200));
  InitAutoPowerSave();
  EXPECT_EQ(Waits(1), (std::vector<std::chrono::seconds>{std::chrono::seconds(1200)}));
}

TEST_F(DeviceSettingsTest, TheNightlySwitchIsStoredAsABoolean) {
  struct Case {
    std::string query, stored;
    bool on;
  } cases[] = {
      {"", "true", true},
      {"?enable=false", "false", false},
      {"?enable=true", "true", true},
      {"?enable=0", "false", false},
      {"?enable=perhaps", "true", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto g = Call("POST", "/tvl/tarvelle/update/auto/enable" + c.query);
    EXPECT_EQ(g.Code(), "A00200") << g.body;
    EXPECT_EQ(Stored("auto-update"), c.stored);
    // The nightly job reads what the route stored.
    EXPECT_EQ(autoupdate::ifEnableAutoUpdate(), c.on);
  }
}

}  // namespace
}  // namespace tvl::core::device
