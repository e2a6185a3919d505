// The relational database handler: the PostgreSQL cluster behind PgBouncer and its schemas.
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

class RDBService : public OSService {
 public:
  virtual void StopServer() = 0;
  // Snapshots the database's dataset (scheduled).
  virtual void SnapshotDBData() = 0;
  virtual bool CheckServerReady() = 0;
  virtual Status CheckServerStateAndConnect() = 0;
  virtual Status InitializeDataDir() = 0;
  virtual Status EnableVectorSupport() = 0;
  virtual Status CreateSchema(const std::string& schema) = 0;
  virtual Status DropSchema(const std::string& schema) = 0;
  virtual Status DropTable(const std::string& schema, const std::vector<std::string>& tables) = 0;
  // Runs fn in one transaction on the system schema.
  virtual Status ExecSys(const std::function<Status(db::Handle&)>& fn) = 0;
  // Connects the database when it has no connection yet.
  virtual void Reload() = 0;
  // Runs fn in one transaction whose search path is the space's schema.
  virtual Status Exec(const osentity::UserGroupNamespace& ugn, const std::function<Status(db::Handle&)>& fn) = 0;
  virtual Status MigrateUserSchema(const osentity::UserGroupNamespace& ugn, const std::string& version) = 0;
  virtual Status MigrateUserSchemaToLatest(db::Handle& session, const std::vector<std::string>& schemas) = 0;
};

}  // namespace tvl::osservice
