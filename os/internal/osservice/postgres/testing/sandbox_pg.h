// Settings of a PostgreSQL cluster with PgBouncer for one test root: the installed major
// version 15, free ports for both, 30 s start and connect limits. The cluster's
// processes are reaped when the test program exits. Call after TARVELLE_ROOT names
// `root`; sets TVL_PG_MAJOR, PG_PORT and PGBOUNCER_PORT in the environment, so call it
// from the test's main thread before any other thread reads the environment.
#pragma once

#include <string>

#include "os/internal/osservice/postgres/pg_config.h"

namespace tvl::osservice::testing {

PgSettings SandboxPgSettings(const std::string& root);

}  // namespace tvl::osservice::testing
