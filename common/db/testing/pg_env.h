// A private PostgreSQL 15 + PgBouncer for integration tests, started through
// scripts/postgres.sh on free ports under a temporary root.
//
//   auto* pg = tvl::db::testing::SharedPg();     // started once per process
//   ASSERT_NE(pg, nullptr) << tvl::db::testing::SharedPgError();
//   auto pool = tvl::db::PgPool::Open({.conninfo = pg->BouncerConninfo()});
//
// The server is stopped when the process ends in any way (also on a crash): a small
// reaper process waits for the test process to go away and then runs
// "postgres.sh stop" and removes the root.
#pragma once

#include <string>

#include "common/tvlerrors/error.h"

namespace tvl::db::testing {

struct PgServer {
  std::string root;  // temporary folder; TARVELLE_ROOT of the test
  std::string dir;   // the server's folder under root
  int pg_port = 0;
  int bouncer_port = 0;
  std::string password;

  std::string BouncerConninfo() const;
  std::string DirectConninfo() const;
  // Runs the script with "start" / "stop" for this server (bounded by the script).
  Status Start();
  Status Stop();
  // Kills the postmaster with SIGKILL (crash simulation); PgBouncer stays up.
  Status KillPostgres();
};

// The shared server of this process, or nullptr when it could not be started.
PgServer* SharedPg();
const std::string& SharedPgError();

// Stops the postgres.sh server in `dir` and removes `root` when this process ends in
// any way (a reaper process waits for it).
void ReapOnExit(const std::string& dir, const std::string& root);

// A free TCP port on 127.0.0.1 below the ephemeral range (0 when none is found).
int FreePort();
// Runs argv (no shell) and returns its exit status; output goes to the test log.
int Run(const std::vector<std::string>& argv);

}  // namespace tvl::db::testing
