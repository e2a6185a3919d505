// Fresh spaces with the short-video app's tables, on the private PostgreSQL of the test
// process (behind its PgBouncer).
//
//   auto pool = clipfeed::testing::SharedPool();           // null: see SharedPgError()
//   auto ugn = clipfeed::testing::FreshSpace(*pool, "cfv"); // tarve_cfv<n>_main
//
// Each space is new (a number of its own in the process), so cases share nothing when
// they run in one process.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/db/crud.h"
#include "common/db/pg.h"
#include "common/tvlerrors/error.h"
#include "sdk/dto/dto.h"

namespace tvl::clipfeed::testing {

// A pool on the shared test server; null when the server or the pool is not there.
std::shared_ptr<db::PgPool> SharedPool();

// The space of a new owner "<prefix><n>" in namespace `ns`, its schema made afresh
// with the app's tables (migrated twice: the migration is idempotent).
Result<sdk::dto::UserGroupNamespace> FreshSpace(db::PgPool& pool, std::string_view prefix,
                                                std::string_view ns = "main");

// Every row of the table in the schema, in id order.
template <class T>
Result<std::vector<T>> AllRows(db::PgPool& pool, const std::string& schema, const db::Table<T>& t) {
  std::vector<T> out;
  auto st = pool.Tx(schema, [&](db::Handle& h) -> Status {
    auto rows = db::Find(h, t, "ORDER BY id");
    if (!rows) return Err(rows.error());
    out = std::move(*rows);
    return Ok();
  });
  if (!st) return Err(st.error());
  return out;
}

}  // namespace tvl::clipfeed::testing
