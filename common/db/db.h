// The data layer of the OS service and the core server (namespace tvl::db).
//
//   handle.h   Value, Params, Rows, Handle: statements with "?" marks and bound values
//   table.h    Table<T>: the field table of a record (column, type, constraints,
//              comment, JSON key) and Model, the id/created_at/updated_at header
//   crud.h     Insert / Save / Find / First / Count / Delete over a Table<T>
//   migrate.h  AutoMigrate: create missing tables, columns and indexes (idempotent)
//   sqlite.h   SqlitePool: one SQLite file, write or read-only pool, transactions
//   pg.h       PgPool: PostgreSQL through PgBouncer, transactions with a search path
//
// Usage with the task table of the system schema (the OS service's `sysmodel` package,
// which builds on this one, defines `TaskEntity`):
//
//   #include "common/db/db.h"
//   using namespace tvl;
//   auto pool = db::PgPool::Open({.conninfo = "host=127.0.0.1 port=6432 user=postgres "
//                                             "password=... dbname=postgres"});
//   if (!pool) return Err(pool.error());
//   Status st = (*pool)->Tx("tarve_system", [&](db::Handle& h) -> Status {
//     if (auto m = db::AutoMigrate(h, sysmodel::TaskEntity::Def()); !m) return m;
//     sysmodel::TaskEntity t;
//     t.UUID = "u1"; t.TaskType = "copy"; t.Status = "waiting";
//     if (auto ins = db::Insert(h, sysmodel::TaskEntity::Def(), t); !ins) return ins;  // sets t.ID
//     auto rows = db::Find(h, sysmodel::TaskEntity::Def(), "WHERE \"task_type\" = ? ORDER BY \"id\"", {"copy"});
//     if (!rows) return Err(rows.error());
//     return Ok();
//   });
#pragma once

#include "common/db/crud.h"
#include "common/db/handle.h"
#include "common/db/migrate.h"
#include "common/db/pg.h"
#include "common/db/sqlite.h"
#include "common/db/table.h"
