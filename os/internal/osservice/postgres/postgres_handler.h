// PostgresqlHandler: the PostgreSQL cluster behind PgBouncer, its connection pool and
// the schemas of the system and of every space.
//
//   auto rdb = std::make_shared<PostgresqlHandler>(notify, snapshot);   // PgSettings::FromEnv()
//   if (auto st = rdb->CheckServerStateAndConnect(); !st) ...           // bounded waits
//   rdb->ExecSys([&](tvl::db::Handle& h) -> tvl::Status { ... });        // search_path tarve_system
//   rdb->Exec(ugn, [&](tvl::db::Handle& h) -> tvl::Status { ... });      // tarve_<owner>_<ns>
//
// Every schema and table name goes into SQL as a quoted identifier; owner triples and
// pool names are validated before a name is built from them. Without a pool the schema
// operations answer "RDB: pool not init". Programs run through RunCmd exactly as on the
// appliance (systemctl, zfs, pg_createcluster, pg_conftool, psql, chown); the cluster
// tools get PG_CLUSTER_CONF_ROOT under the sandbox root. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/db/handle.h"
#include "common/db/pg.h"
#include "common/osentity/owner_triple.h"
#include "os/internal/osservice/notification_service.h"
#include "os/internal/osservice/postgres/pg_config.h"
#include "os/internal/osservice/rdb_service.h"
#include "os/internal/osservice/snapshot_service.h"

namespace tvl::osservice {

inline constexpr std::string_view kSystemSchema = "tarve_system";
inline constexpr std::string_view kMigrationsTable = "migrations_os";
inline constexpr std::string_view kErrPoolNotInit = "RDB: pool not init";
inline constexpr std::string_view kSnapshotName = "backup";

// Whether a user (uid, gid and supplementary groups) may pass through (search) every
// folder above `path`, and makes it so inside `root`: a folder under `root` (or `root`
// itself) that the user cannot pass gets the search bit for others, as the cluster's
// user must walk down to its data; a folder above `root` is never changed, and one the
// user cannot pass is an error that names it. With an empty `root` every folder may
// be changed (the appliance).
struct SearchUser {
  uint32_t uid = 0;
  std::vector<uint32_t> gids;  // primary first
};
Status EnsureSearchable(const std::string& path, const std::string& root, const SearchUser& user);
// The user "postgres", or nothing when this machine has none.
std::optional<SearchUser> PostgresUser();

class PostgresqlHandler : public RDBService {
 public:
  using Fn = std::function<Status(db::Handle&)>;

  PostgresqlHandler(std::shared_ptr<NotificationService> notify, std::shared_ptr<SnapshotService> snapshot,
                    PgSettings settings = PgSettings::FromEnv());
  ~PostgresqlHandler() override;

  void Check() override {}
  Status Init() override { return Ok(); }
  // Stops the health checker; Ok.
  Status Destroy() override;

  std::string Type() const { return "postgresql"; }
  const PgSettings& Settings() const { return s_; }
  // The pool, or null when not connected.
  std::shared_ptr<db::PgPool> GetDB();

  // --- the server ---------------------------------------------------------------------
  bool CheckServerReady() override;
  Status InitializeDataDir() override;
  Status UpdatePgConf();
  // Brings the server up when needed (within start_timeout_s), waits until the pool
  // accepts connections (within connect_timeout_s; one recovery from the nightly
  // snapshot when the server will not run) and migrates the system schema.
  Status CheckServerStateAndConnect() override;
  void StopServer() override;
  Status RestartServer();
  Status EnableVectorSupport() override;
  // Takes the nightly snapshot; the previous one stays until the new one exists.
  void SnapshotDBData() override;
  Status FixDBDataDirOwner() override;
  Status RegenDBConfigForMigration() override;
  void Reload() override;
  // Asked (on a task of its own) when the health checker found the server stopped and
  // could not start it again in place: the restart of the whole service. Set at start.
  void SetRestartHook(std::function<void()> hook);

  // --- schemas ------------------------------------------------------------------------
  Status CreateSchema(const std::string& schema) override;
  Status DropSchema(const std::string& schema) override;
  bool ExistsSchema(const std::string& schema) override;
  Status DropTable(const std::string& schema, const std::vector<std::string>& tables) override;
  Status ExecSys(const Fn& fn) override;
  // The space's schema; an invalid triple is refused before any SQL.
  Status Exec(const osentity::UserGroupNamespace& ugn, const Fn& fn) override;
  Status MigrateSystemSchema() override;
  Status MigrateUserSchema(const osentity::UserGroupNamespace& ugn, const std::string& pool) override;
  // Runs the space's migrations on h (already in the space's schema) for the pools;
  // errors are only logged ("MigrateUserSchemaToLatest err: ..."), the result is Ok.
  Status MigrateUserSchemaToLatest(db::Handle& h, const std::vector<std::string>& pools) override {
    return RunSpaceMigrations(h, pools);
  }
  static Status RunSpaceMigrations(db::Handle& h, const std::vector<std::string>& pools);

  // The space schema of a validated triple.
  static Result<std::string> SchemaOf(const osentity::UserGroupNamespace& ugn);
  // The single DROP TABLE statement of DropTable (exposed for tests).
  static std::string DropTableSQL(const std::string& schema, const std::vector<std::string>& tables);

 private:
  Result<std::string> UnitProperty(const std::string& unit, const std::string& prop);
  Status SystemctlVerb(const std::string& verb, const std::string& unit, int timeout_s);
  Status InitPostgresDB();
  Status WaitConnectionReady();
  Status RecoveryServer();
  void RemoveRecoverParam();
  void StartRecoveryWatch();
  // Starts the unit and waits until it runs (not PgBouncer).
  Status StartUnit();
  void StartHealthChecker();
  void StopHealthChecker();
  // The checker's loop; returns when stopped.
  void HealthCheck(std::stop_token st);
  // Starts a stopped cluster and PgBouncer again and reconnects the pool, in up to
  // recover_attempts tries; true when the pool answers again.
  bool RecoverInPlace(std::stop_token st);
  void ClosePool();
  void Notice(const std::string& title_key, const std::string& content_key);
  Status ConfTool(const std::vector<std::string>& args);
  Status UpdatePostgresqlConf();
  Status UpdatePgBouncerConf();
  std::string Path(const std::string& appliance) const;

  std::shared_ptr<NotificationService> notify_;
  std::shared_ptr<SnapshotService> snapshot_;
  PgSettings s_;

  std::mutex db_mu_;
  std::shared_ptr<db::PgPool> db_;

  std::mutex ticker_mu_;
  std::jthread checker_;
  std::mutex snapshot_mu_;
  std::mutex hook_mu_;
  std::function<void()> restart_hook_;
  std::jthread recovery_watch_;
};

}  // namespace tvl::osservice
