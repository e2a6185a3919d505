// The relational database handler: the PostgreSQL cluster behind PgBouncer and its schemas.
//
// Two faces: RDBTransactions is all that most handlers need (one transaction on the
// system schema or on a space's schema); RDBAdmin runs the cluster and its schemas
// and belongs to the start-up, the scheduler and the storage handlers. RDBService is
// both, as the container's slot holds it.
#pragma once

#include "os/internal/osservice/os_service.h"
#include "common/osentity/owner_triple.h"

#include <functional>
#include <string>
#include <vector>

namespace tvl::db {
class Handle;
}  // namespace tvl::db

namespace tvl::osservice {

class RDBTransactions {
 public:
  using TxFn = std::function<Status(db::Handle&)>;
  virtual ~RDBTransactions() = default;
  // Runs fn in one transaction on the system schema. fn's error rolls back and is
  // returned; without a connection the error is "RDB: pool not init".
  virtual Status ExecSys(const TxFn& fn) = 0;
  // Runs fn in one transaction whose search path is the space's schema; an invalid
  // owner triple is refused before any SQL.
  virtual Status Exec(const osentity::UserGroupNamespace& ugn, const TxFn& fn) = 0;
};

class RDBAdmin {
 public:
  virtual ~RDBAdmin() = default;
  virtual void StopServer() = 0;
  // Snapshots the database's dataset (scheduled).
  virtual void SnapshotDBData() = 0;
  virtual bool CheckServerReady() = 0;
  virtual Status CheckServerStateAndConnect() = 0;
  virtual Status InitializeDataDir() = 0;
  virtual Status EnableVectorSupport() = 0;
  virtual Status CreateSchema(const std::string& schema) = 0;
  virtual Status DropSchema(const std::string& schema) = 0;
  // True when the schema exists (false too when there is no connection).
  virtual bool ExistsSchema(const std::string& schema) = 0;
  virtual Status DropTable(const std::string& schema, const std::vector<std::string>& tables) = 0;
  // Connects the database when it has no connection yet.
  virtual void Reload() = 0;
  // Brings the system schema's tables to the current version.
  virtual Status MigrateSystemSchema() = 0;
  virtual Status MigrateUserSchema(const osentity::UserGroupNamespace& ugn, const std::string& version) = 0;
  virtual Status MigrateUserSchemaToLatest(db::Handle& session, const std::vector<std::string>& schemas) = 0;
  // For disks moved from another appliance: writes the cluster configuration again
  // and empties the data folder so the arriving pool's dataset can be mounted there;
  // then gives the data folder back to the database's own user.
  virtual Status RegenDBConfigForMigration() { return Err("the database cannot be prepared for moved disks"); }
  virtual Status FixDBDataDirOwner() { return Err("the database cannot be prepared for moved disks"); }
};

class RDBService : public OSService, public RDBAdmin, public RDBTransactions {};

}  // namespace tvl::osservice
