/*
 * Puts the major version and two free ports into the environment before PgSettings::FromEnv builds
 * the settings, so the order matters; the timeouts are then set on the result.
 */
#include "os/internal/osservice/postgres/testing/sandbox_pg.h"

#include <cstdlib>

#include "common/db/testing/pg_env.h"

namespace tvl::osservice::testing {

PgSettings SandboxPgSettings(const std::string& root) {
  setenv("TVL_PG_MAJOR", "15", 1);
  setenv("PG_PORT", std::to_string(db::testing::FreePort()).c_str(), 1);
  setenv("PGBOUNCER_PORT", std::to_string(db::testing::FreePort()).c_str(), 1);
  PgSettings s = PgSettings::FromEnv();
  s.start_timeout_s = 30;
  s.connect_timeout_s = 30;
  db::testing::ReapOnExit(root + s.DataDir(), root);
  return s;
}

}  // namespace tvl::osservice::testing
