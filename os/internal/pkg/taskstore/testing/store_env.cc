/*
 * Prepares a task store for one test and records the notices it sends out. Open works in a fixed
 * order: the pool, the schema, the migrated and emptied tables, then the bus, and last the store,
 * whose dependencies need all of these. The store's transactions go through StoreEnv::Tx and its
 * notices into the RecordingPusher, so a test reads results back through Row, All and Of. The
 * first step that fails ends Open with its error and leaves the store null.
 */
#include "os/internal/pkg/taskstore/testing/store_env.h"

#include "common/db/testing/pg_env.h"
#include "os/internal/pkg/sysmodel/sysmodel.h"
#include "os/internal/pkg/sysmodel/task_convert.h"

namespace tvl::taskstore::testing {

Status RecordingPusher::PublishToAll(const osentity::CommonNotify& n) {
  std::lock_guard lk(mu_);
  pushed_.push_back({"all", n});
  return Ok();
}

Status RecordingPusher::PublishToUGN(const UserGroupNamespace& ugn, const osentity::CommonNotify& n) {
  std::lock_guard lk(mu_);
  pushed_.push_back({"ugn:" + ugn.String(), n});
  return Ok();
}

Status RecordingPusher::PublishToUser(const std::string& username, const osentity::CommonNotify& n) {
  std::lock_guard lk(mu_);
  pushed_.push_back({"user:" + username, n});
  return Ok();
}

std::vector<Pushed> RecordingPusher::All() {
  std::lock_guard lk(mu_);
  return pushed_;
}

// Matches the event name exactly and keeps the order in which the notices were pushed.
std::vector<Pushed> RecordingPusher::Of(const std::string& event) {
  std::lock_guard lk(mu_);
  std::vector<Pushed> out;
  for (auto& p : pushed_) {
    if (p.notice.EventName == event) out.push_back(p);
  }
  return out;
}

Status StoreEnv::Open() {
  auto* pg = db::testing::SharedPg();
  if (pg == nullptr) return Err("postgres: " + db::testing::SharedPgError());
  auto p = db::PgPool::Open({.conninfo = pg->BouncerConninfo()});
  if (!p) return Err(p.error());
  pool = std::move(*p);
  if (auto r = pool->Exec("CREATE SCHEMA IF NOT EXISTS \"tarve_system\""); !r) return Err(r.error());
  // The schema must exist before this transaction, which runs on it; one failed migration makes
  // the function return its error.
  auto st = Tx([](db::Handle& h) -> Status {
    for (auto* t : sysmodel::SystemTables()) {
      if (auto s = db::AutoMigrate(h, *t); !s) return s;
    }
    return Ok();
  });
  if (!st) return st;
  // The server is shared by every test of the process: each test starts from empty
  // tables, whatever the tests before it left.
  if (auto r = pool->Exec("TRUNCATE \"tarve_system\".\"tarve_task\", \"tarve_system\".\"tarve_task_type\" RESTART IDENTITY");
      !r) {
    return Err(r.error());
  }
  if (!nats.Start()) return Err("nats-server did not start");
  auto c = natsasync::Dial(nats.url(), std::chrono::seconds(5));
  if (!c) return Err(c.error());
  nc = std::move(*c);
  TaskCenterApp::Deps deps;
  // The lambda keeps a pointer to this environment, so the environment must stay at its address
  // and outlive the store's last call.
  deps.tx = [this](const std::function<Status(db::Handle&)>& fn) { return Tx(fn); };
  deps.pusher = pusher;
  deps.nc = nc;
  // Joins key and arguments with bars, so a test sees both: key "k" with "a" and "b" gives
  // "k|a|b".
  deps.translate = [](const std::string& key, const std::vector<std::string>& args) {
    std::string s = key;
    for (const auto& a : args) s += "|" + a;
    return s;
  };
  store = std::make_shared<TaskCenterApp>(std::move(deps));
  return Ok();
}

Status StoreEnv::Tx(const std::function<Status(db::Handle&)>& fn) { return pool->Tx("tarve_system", fn); }

// A failed query is dropped and also reads as nullopt.
std::optional<TaskDO> StoreEnv::Row(const std::string& uuid) {
  std::optional<TaskDO> out;
  (void)Tx([&](db::Handle& h) -> Status {
    auto r = db::First(h, sysmodel::TaskEntity::Def(), "WHERE \"uuid\" = ?", {uuid});
    if (!r) return Err(r.error());
    if (*r) out = sysmodel::ToTaskDO(**r);
    return Ok();
  });
  return out;
}

}  // namespace tvl::taskstore::testing
