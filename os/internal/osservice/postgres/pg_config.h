// Settings, tuning and generated configuration of the PostgreSQL cluster and PgBouncer.
//
// Everything here is pure (no files, no programs) except LoadPgPassword, so the tests
// check the generated texts directly.
#pragma once

#include <cstdint>
#include <string>

#include "common/tvlerrors/error.h"

namespace tvl::osservice {

// Where and how the cluster runs. Appliance paths are passed through RootPath by the
// users of these values, never here.
struct PgSettings {
  std::string major = "17";                     // PostgreSQL major version
  std::string cluster = "main";
  std::string data_mount = "/var/lib/postgresql";  // mount point of the data dataset
  std::string data_dataset = "syspool/pg-data";
  std::string wal_dataset = "syspool/pg-data/wal";
  std::string wal_archive = "/tarvelle/mnt/system/backup/pg_wal_archive";
  std::string conf_version_dir = "/tarvelle/app/postgres";
  std::string pgbouncer_dir = "/etc/pgbouncer";
  std::string cluster_conf_root = "/etc/postgresql";
  std::string password_file = "/userdata/tarvelle/.secret/pg-password";
  std::string pgbouncer_unit = "pgbouncer";
  std::string pgbouncer_listen = "127.0.0.1";
  int pg_port = 5432;
  int pgbouncer_port = 6432;
  int start_timeout_s = 60;    // unit start and "activating" waits
  int connect_timeout_s = 120;  // waiting until the pool accepts connections
  // The health checker: a query through the pool every probe_interval_ms (cheap, in
  // process), the units' state every check_interval_s; a cluster found stopped is
  // started again up to recover_attempts times in a row (1 s, 2 s, 4 s, ... apart)
  // before the restart of the whole service is asked for.
  int probe_interval_ms = 2000;
  int check_interval_s = 30;
  int recover_attempts = 3;

  std::string Unit() const { return "postgresql@" + major + "-" + cluster; }
  std::string DataDir() const { return data_mount + "/" + major + "/" + cluster; }
  std::string WalDir() const { return DataDir() + "/pg_wal"; }
  std::string RecoveryMarker() const { return DataDir() + "/recovery.signal"; }
  std::string ConfVersionFile() const { return conf_version_dir + "/conf.version"; }
  std::string PgBouncerIni() const { return pgbouncer_dir + "/pgbouncer.ini"; }
  std::string PgBouncerUserlist() const { return pgbouncer_dir + "/userlist.txt"; }

  // Defaults, overridden by the environment of the installation: TVL_PG_MAJOR (else the
  // highest version installed under /usr/lib/postgresql), PG_PORT, PGBOUNCER_PORT,
  // PGBOUNCER_LISTEN.
  static PgSettings FromEnv();
};

inline constexpr int kPgConfVersion = 4;

// Memory tuning of the server.
struct PGConfig {
  int64_t ArcMaxGB = 0;
  int64_t SharedBuffersMB = 0;
  int64_t WorkMemMB = 0;
  int64_t EffectiveCacheGB = 0;
  int64_t MaintenanceMemGB = 0;
  int64_t WALBuffersMB = 0;
  bool operator==(const PGConfig&) const = default;
};

// Tuning for `total_bytes` of installed memory with `reserve_gb` kept for the system.
PGConfig CalculatePostgresqlConfig(uint64_t total_bytes, int64_t reserve_gb);

// The bash script of pg_conftool lines that sets the fixed server settings.
std::string ServerConfScript(const PgSettings& s);

// The whole pgbouncer.ini (it begins with an empty line).
std::string PgBouncerIniText(const PgSettings& s);
// The one line of userlist.txt: "postgres" "md5<md5(password + "postgres")>", no line end.
std::string PgBouncerUserlistText(const std::string& password);

// The pool's libpq connection string through PgBouncer (values quoted for libpq).
std::string PgConninfo(const PgSettings& s, const std::string& password);

// The database password of this device: read from the 0600 file under the secret
// folder, generated (10 letters and digits) and stored there at first use.
Result<std::string> LoadPgPassword(const PgSettings& s);

}  // namespace tvl::osservice
