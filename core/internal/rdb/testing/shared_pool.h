// The core's database pool on the test program's shared PostgreSQL (behind PgBouncer),
// for a test suite: the schemas made first (the OS service makes them on the
// appliance), then the pool opened and migrated.
//
//   static void SetUpTestSuite() { db_ = rdb::testing::OpenSharedPool({"tarve_system"}, {}, true, false); }
//   void SetUp() override { ASSERT_TRUE(db_.pool) << db::testing::SharedPgError(); ... }
//
// Everything it opens lives until the program ends. Call it from one thread.
#pragma once

#include <string>
#include <vector>

#include "common/db/pg.h"
#include "common/db/testing/pg_env.h"
#include "core/internal/rdb/rdb.h"

namespace tvl::core::rdb::testing {

struct SharedPool {
  db::testing::PgServer* pg = nullptr;  // null when the server could not be had
  db::PgPool* admin = nullptr;          // a plain pool for the test's own statements
  PostgresqlHandler* pool = nullptr;    // the core's pool, migrated
};

inline SharedPool OpenSharedPool(const std::vector<std::string>& schemas, const std::vector<UGN>& spaces,
                                 bool migrate_system, bool migrate_spaces) {
  SharedPool out;
  out.pg = db::testing::SharedPg();
  if (!out.pg) return out;
  auto p = db::PgPool::Open({.conninfo = out.pg->BouncerConninfo()});
  if (!p) return out;
  out.admin = std::move(*p).release();
  for (const auto& s : schemas) (void)out.admin->Exec("CREATE SCHEMA IF NOT EXISTS \"" + s + "\"");
  Settings st;
  st.conninfo = out.pg->BouncerConninfo();
  out.pool = new PostgresqlHandler(st);
  out.pool->Init(spaces, migrate_system, migrate_spaces);
  return out;
}

}  // namespace tvl::core::rdb::testing
