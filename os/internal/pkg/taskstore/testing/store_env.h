// A task store on real servers for tests: a private PostgreSQL behind PgBouncer with
// the system schema migrated, a private nats-server, and a notice pusher that records
// what it is given.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/db/db.h"
#include "common/natsasync/bus.h"
#include "common/natsasync/testing/nats_server.h"
#include "os/internal/pkg/taskstore/task_store.h"

namespace tvl::taskstore::testing {

// One pushed notice with its audience: "all", "ugn:<owner-ns>" or "user:<name>".
struct Pushed {
  std::string audience;
  osentity::CommonNotify notice;
};

class RecordingPusher : public NoticePusher {
 public:
  Status PublishToAll(const osentity::CommonNotify& n) override;
  Status PublishToUGN(const UserGroupNamespace& ugn, const osentity::CommonNotify& n) override;
  Status PublishToUser(const std::string& username, const osentity::CommonNotify& n) override;
  std::vector<Pushed> All();
  std::vector<Pushed> Of(const std::string& event);

 private:
  std::mutex mu_;
  std::vector<Pushed> pushed_;
};

struct StoreEnv {
  std::unique_ptr<db::PgPool> pool;
  natsasync::testing::NatsServer nats;
  natsasync::Connection nc;
  std::shared_ptr<RecordingPusher> pusher = std::make_shared<RecordingPusher>();
  std::shared_ptr<TaskCenterApp> store;

  // Starts both servers, migrates the system schema, empties the task tables (the
  // database server is shared by the tests of one process) and builds the store
  // (without a client). The error says what did not come up.
  Status Open();
  // Runs fn in a transaction on the system schema.
  Status Tx(const std::function<Status(db::Handle&)>& fn);
  // The stored row of a uuid, whatever its owner (nullopt when none).
  std::optional<TaskDO> Row(const std::string& uuid);
};

}  // namespace tvl::taskstore::testing
