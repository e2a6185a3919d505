// The core server's database access: one pool to the appliance's PostgreSQL through
// PgBouncer, every call one transaction bound to one schema, and the creation of the
// core's tables in the system schema and in every space schema.
//
//   rdb::DefaultPool().Init(spaces, /*migrateSystem=*/true, /*migrateSpaces=*/true);
//   auto st = rdb::DefaultPool().Exec(ugn, [&](tvl::db::Handle& h) -> tvl::Status {
//     return model::UpsertKV(h, kv);
//   });
//
// A transaction's first statement is set_config('search_path', '"<schema>", public',
// true): the schema travels as a bound value and ends with the transaction, so a
// server connection that PgBouncer hands to another client keeps no schema. Schema
// names are built only from owner triples that pass the one name validator and hold
// no capitals (the database folds unquoted names, so a capital would reach another
// schema). Failed statements are written to the core log without their values.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "common/db/pg.h"
#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"
#include "core/internal/log/sql_log.h"

namespace tvl::core::rdb {

using Fn = std::function<Status(db::Handle&)>;
using UGN = osentity::UserGroupNamespace;

inline constexpr std::string_view kErrPoolNotInit = "数据库连接池未初始化";
inline constexpr std::string_view kErrUgnEmpty = "ugn is empty";
inline constexpr std::string_view kMigrationsTable = "migrations_core";
inline constexpr std::string_view kSystemSchema = "tarve_system";

// Where the pool connects. One default each; FromEnv reads the installation's
// overrides (PGBOUNCER_HOST, PGBOUNCER_PORT) and the password file.
struct Settings {
  std::string host = "localhost";
  int port = 6432;  // PgBouncer
  std::string user = "postgres";
  std::string password_file = "/userdata/tarvelle/.secret/pg-password";  // appliance path, 0600
  std::string conninfo;  // when set, used as it stands (tests)
  int max_open = 50;
  int max_idle = 10;

  static Settings FromEnv();
  // The libpq connection text with `password`.
  std::string Conninfo(const std::string& password) const;
};

// "tarve_" owner "_" namespace for a triple that passes the validator and has no
// capitals; an error (nothing run) otherwise.
Result<std::string> SchemaOf(const UGN& ugn);

class Migrator {
 public:
  virtual ~Migrator() = default;
  // Creates or updates the system tables; errors are logged.
  virtual void MigrateSystemSchema() = 0;
  // Initialises each space once (at most four at a time); a space that fails is
  // logged and tried again at its next Exec. A space not given here (a group space
  // made later, a user registered later) is initialised at its first Exec.
  virtual void MigrateUserSchema(const std::vector<UGN>& spaces) = 0;
};

class PoolI {
 public:
  virtual ~PoolI() = default;
  // One transaction in the space's schema. Refuses a missing user name ("ugn is
  // empty") and names the validator refuses, before any database work. A space this
  // pool has not initialised yet gets the core's tables first.
  virtual Status Exec(const UGN& ugn, const Fn& fn, std::source_location at = std::source_location::current()) = 0;
  // One transaction in "tarve_system".
  virtual Status ExecSys(const Fn& fn, std::source_location at = std::source_location::current()) = 0;
  // The pool, or null before a successful Init.
  virtual db::PgPool* GetDB() = 0;
  virtual std::unique_ptr<Migrator> GetMigrator(bool clean) = 0;
  // Opens the pool and runs the migrations asked for. Errors are logged.
  virtual void Init(const std::vector<UGN>& spaces, bool migrateSystem, bool migrateSpaces) = 0;
  // Inside a callback: binds the rest of the transaction to another space's schema.
  virtual Status SwitchSchema(db::Handle& tx, const UGN& ugn) = 0;
  // Runs the space's migration in its own transaction (used by the migrator).
  virtual Status MigrateSpace(const UGN& ugn, bool clean) = 0;
};

class PostgresqlHandler : public PoolI {
 public:
  explicit PostgresqlHandler(Settings s = {});
  ~PostgresqlHandler() override;

  Status Exec(const UGN& ugn, const Fn& fn, std::source_location at = std::source_location::current()) override;
  Status ExecSys(const Fn& fn, std::source_location at = std::source_location::current()) override;
  db::PgPool* GetDB() override;
  std::unique_ptr<Migrator> GetMigrator(bool clean) override;
  void Init(const std::vector<UGN>& spaces, bool migrateSystem, bool migrateSpaces) override;
  Status SwitchSchema(db::Handle& tx, const UGN& ugn) override;
  Status MigrateSpace(const UGN& ugn, bool clean) override;

  // Closes the connections; later calls fail. Safe to call twice.
  void Close();
  // Schemas whose migration failed and waits for their next use.
  std::set<std::string> PendingSpaces() const;
  // Schemas this pool has initialised since its Init.
  std::set<std::string> ReadySpaces() const;

 private:
  Status InSchema(const std::string& schema, const Fn& fn, const std::source_location& at);
  // The lock of one schema's migrations (made on first ask, kept).
  std::shared_ptr<std::mutex> SpaceLock(const std::string& schema);
  Status MigrateSpaceLocked(const std::string& schema, bool clean);

  Settings settings_;
  log::TarveSqlLog sql_log_;
  mutable std::mutex mu_;  // guards db_ replacement, pending_, ready_ and space_locks_
  std::shared_ptr<db::PgPool> db_;
  std::set<std::string> pending_;
  std::set<std::string> ready_;
  // One migration of a given space at a time: a first use waits for a migration of
  // the same space already under way (the start's, or another request's).
  std::map<std::string, std::shared_ptr<std::mutex>> space_locks_;
};

class MigrateHandler : public Migrator {
 public:
  MigrateHandler(PoolI& pool, bool clean) : pool_(pool), clean_(clean) {}
  void MigrateSystemSchema() override;
  void MigrateUserSchema(const std::vector<UGN>& spaces) override;

  // The initialiser the schema runner calls on a space met for the first time (no
  // "migrations_core" record yet): creates the core's tables that are missing. With
  // clean, the core's tables found empty are dropped first and made again; a table
  // that holds rows is kept with them (a space restored without its history).
  Status InitSchema(db::Handle& tx, const std::vector<std::string>& extra);

 private:
  PoolI& pool_;
  bool clean_;
};

// The process's pool; made on first use, opened by Init.
PostgresqlHandler& DefaultPool();
// Closes DefaultPool's connections.
void Close();

}  // namespace tvl::core::rdb
