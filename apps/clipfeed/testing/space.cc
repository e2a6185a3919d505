/*
 * Gives tests a pool on the process's PostgreSQL and new, migrated schemas in it. Each SharedPool
 * call opens a pool of its own.
 */
#include "apps/clipfeed/testing/space.h"

#include <atomic>
#include <chrono>
#include <string>

#include "apps/clipfeed/video/video.h"
#include "common/db/testing/pg_env.h"

namespace tvl::clipfeed::testing {

std::shared_ptr<db::PgPool> SharedPool() {
  auto* pg = db::testing::SharedPg();
  if (pg == nullptr) return nullptr;
  db::PgPool::Options o;
  o.conninfo = pg->BouncerConninfo();
  o.limits.acquire_timeout = std::chrono::seconds(20);
  auto p = db::PgPool::Open(o);
  if (!p) return nullptr;
  return std::shared_ptr<db::PgPool>(std::move(*p));
}

Result<sdk::dto::UserGroupNamespace> FreshSpace(db::PgPool& pool, std::string_view prefix, std::string_view ns) {
  static std::atomic<int> n{0};
  // The first space with prefix "cfc" belongs to "cfc1"; the counter is shared by all prefixes.
  const std::string user = std::string(prefix) + std::to_string(++n);
  sdk::dto::UserGroupNamespace ugn{user, user, std::string(ns)};
  const std::string schema = db::QuoteIdent(ugn.SchemaName());
  // The counter starts again in each process, so an earlier run may have left a schema of this
  // name.
  if (auto r = pool.Exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE"); !r) return Err(r.error());
  if (auto r = pool.Exec("CREATE SCHEMA " + schema); !r) return Err(r.error());
  // The second round fails the set-up if the migration cannot run over its own tables.
  for (int round = 0; round < 2; ++round) {
    if (auto st = pool.Tx(ugn.SchemaName(), [](db::Handle& h) { return video::MigrateSchema(h); }); !st)
      return Err(st.error());
  }
  return ugn;
}

}  // namespace tvl::clipfeed::testing
