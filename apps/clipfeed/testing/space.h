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
#include <string_view>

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

}  // namespace tvl::clipfeed::testing
